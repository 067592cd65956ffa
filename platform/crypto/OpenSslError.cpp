#include "platform/crypto/OpenSslError.h"

#include <openssl/err.h>

namespace qel::platform::crypto {

std::string OpenSslErrorText(const std::string& context)
{
    std::string text = context;
    unsigned long code;
    bool first = true;
    while ((code = ERR_get_error()) != 0) {
        char buf[256];
        ERR_error_string_n(code, buf, sizeof buf);
        text += first ? ": " : "; ";
        text += buf;
        first = false;
    }
    return text;
}

} // namespace qel::platform::crypto

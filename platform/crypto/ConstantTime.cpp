#include "platform/crypto/ConstantTime.h"

#include <openssl/crypto.h>

namespace qel::platform::crypto {

bool EqualConstantTime(std::string_view a, std::string_view b)
{
    return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

} // namespace qel::platform::crypto

#pragma once
#include "platform/crypto/OpenSslError.h"

#include <stdexcept>
#include <string>

namespace qel::platform::tls {

// A TLS failure; the message carries OpenSSL's own error text.
class TlsError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Drains OpenSSL's error queue into one line after the given context.
using crypto::OpenSslErrorText;

} // namespace qel::platform::tls

#pragma once
// Failures of libcrypto calls, with OpenSSL's own error text.
#include <stdexcept>
#include <string>

namespace qel::platform::crypto {

// A libcrypto call failed; the message names the call and carries OpenSSL's error text.
class CryptoError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Drains OpenSSL's error queue into one line after the given context.
std::string OpenSslErrorText(const std::string& context);

} // namespace qel::platform::crypto

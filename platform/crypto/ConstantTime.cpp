#include "platform/crypto/ConstantTime.h"

#include <openssl/crypto.h>

namespace qel::platform::crypto {

bool EqualConstantTime(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b)
{
    if (a.size() != b.size())
        return false;
    return a.empty() || CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

bool EqualConstantTime(std::string_view a, std::string_view b)
{
    return EqualConstantTime(std::span(reinterpret_cast<const std::uint8_t*>(a.data()), a.size()),
                             std::span(reinterpret_cast<const std::uint8_t*>(b.data()), b.size()));
}

} // namespace qel::platform::crypto

#include "platform/core/Guid.h"

#include <array>
#include <cstdint>
#include <openssl/rand.h>
#include <stdexcept>

namespace qel::platform::core {

std::string NewGuidText()
{
    std::array<std::uint8_t, 16> bytes{};
    if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1)
        throw std::runtime_error("No random bytes for a new identifier");
    bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40); // RFC 4122 version 4
    bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80); // RFC 4122 variant
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string text;
    text.reserve(32);
    for (auto b : bytes) {
        text += digits[b >> 4];
        text += digits[b & 0x0F];
    }
    return text;
}

} // namespace qel::platform::core

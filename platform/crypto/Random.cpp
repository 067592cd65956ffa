#include "platform/crypto/Random.h"

#include <openssl/rand.h>
#include <stdexcept>
#include <vector>

namespace qel::platform::crypto {

void RandomBytes(std::span<std::uint8_t> bytes)
{
    if (!bytes.empty() && RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1)
        throw std::runtime_error("No random bytes");
}

std::string RandomHex(std::size_t aBytes)
{
    std::vector<std::uint8_t> bytes(aBytes);
    RandomBytes(bytes);
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string text;
    text.reserve(2 * aBytes);
    for (const auto b : bytes) {
        text += kDigits[b >> 4];
        text += kDigits[b & 0x0F];
    }
    return text;
}

} // namespace qel::platform::crypto

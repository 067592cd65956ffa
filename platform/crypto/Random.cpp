#include "platform/crypto/Random.h"

#include <openssl/rand.h>
#include <stdexcept>

namespace qel::platform::crypto {

void RandomBytes(std::span<std::uint8_t> bytes)
{
    if (!bytes.empty() && RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1)
        throw std::runtime_error("No random bytes");
}

} // namespace qel::platform::crypto

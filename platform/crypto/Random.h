#pragma once
// Bytes from OpenSSL's cryptographically strong generator.
#include <cstdint>
#include <span>

namespace qel::platform::crypto {

// Fills the bytes; throws std::runtime_error when the generator fails.
void RandomBytes(std::span<std::uint8_t> bytes);

} // namespace qel::platform::crypto

#pragma once
// Bytes from OpenSSL's cryptographically strong generator.
#include <cstdint>
#include <span>
#include <string>

namespace qel::platform::crypto {

// Fills the bytes; throws std::runtime_error when the generator fails.
void RandomBytes(std::span<std::uint8_t> bytes);

// aBytes random bytes as 2 * aBytes lower-case hexadecimal digits, for identifiers that act as
// secrets (codes, tokens). Throws like RandomBytes.
std::string RandomHex(std::size_t aBytes);

} // namespace qel::platform::crypto

#pragma once
// Comparison of secrets whose time does not depend on where they differ.
#include <cstdint>
#include <span>

namespace qel::platform::crypto {

// True when both hold the same bytes. Only the lengths may leak through timing (CRYPTO_memcmp).
bool EqualConstantTime(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b);

} // namespace qel::platform::crypto

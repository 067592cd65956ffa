#pragma once
// Comparison of secrets whose time does not depend on where they differ.
#include <cstdint>
#include <span>
#include <string_view>

namespace qel::platform::crypto {

// True when both hold the same bytes. Only the lengths may leak through timing (CRYPTO_memcmp).
bool EqualConstantTime(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b);
bool EqualConstantTime(std::string_view a, std::string_view b);

} // namespace qel::platform::crypto

#pragma once
// Base64url (RFC 4648 section 5) without padding, as JSON Web Tokens use it (RFC 7515 section 2).
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qel::platform::crypto {

// No "=" padding.
std::string Base64UrlEncode(std::span<const std::uint8_t> aData);

// Strict: only A-Z, a-z, 0-9, "-" and "_"; no padding, no whitespace; a length that leaves one
// character over, or unused bits that are not zero (RFC 4648 section 3.5), is refused too, so
// every byte string has exactly one accepted text. Nothing on refusal.
std::optional<std::vector<std::uint8_t>> Base64UrlDecode(std::string_view aText);

} // namespace qel::platform::crypto

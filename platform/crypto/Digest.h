#pragma once
// Message digests and Base64 (libcrypto).
#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qel::platform::crypto {

std::array<std::uint8_t, 20> Sha1(std::span<const std::uint8_t> data);
std::array<std::uint8_t, 16> Md5(std::span<const std::uint8_t> data);
std::array<std::uint8_t, 32> Sha256(std::span<const std::uint8_t> data);
std::string Base64Encode(std::span<const std::uint8_t> data);
// Throws std::invalid_argument on malformed input.
std::vector<std::uint8_t> Base64Decode(std::string_view text);

inline std::span<const std::uint8_t> AsBytes(std::string_view text)
{
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

} // namespace qel::platform::crypto

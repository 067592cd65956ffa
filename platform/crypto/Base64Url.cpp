#include "platform/crypto/Base64Url.h"

#include <array>

namespace qel::platform::crypto {

namespace {

constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr std::int8_t kNotInAlphabet = -1;

constexpr std::array<std::int8_t, 256> MakeDecodeTable()
{
    std::array<std::int8_t, 256> table{};
    table.fill(kNotInAlphabet);
    for (std::size_t i = 0; i < kAlphabet.size(); ++i)
        table[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::int8_t>(i);
    return table;
}

constexpr auto kDecodeTable = MakeDecodeTable();

} // namespace

std::string Base64UrlEncode(std::span<const std::uint8_t> aData)
{
    std::string out;
    out.reserve((aData.size() * 4 + 2) / 3);
    std::uint32_t bits = 0;
    int count = 0;
    for (const std::uint8_t byte : aData) {
        bits = (bits << 8) | byte;
        count += 8;
        while (count >= 6) {
            count -= 6;
            out += kAlphabet[(bits >> count) & 0x3F];
        }
    }
    if (count > 0)
        out += kAlphabet[(bits << (6 - count)) & 0x3F];
    return out;
}

std::optional<std::vector<std::uint8_t>> Base64UrlDecode(std::string_view aText)
{
    if (aText.size() % 4 == 1)
        return std::nullopt;
    std::vector<std::uint8_t> out;
    out.reserve(aText.size() * 3 / 4);
    std::uint32_t bits = 0;
    int count = 0;
    for (const char c : aText) {
        const std::int8_t value = kDecodeTable[static_cast<unsigned char>(c)];
        if (value == kNotInAlphabet)
            return std::nullopt;
        bits = (bits << 6) | static_cast<std::uint32_t>(value);
        count += 6;
        if (count >= 8) {
            count -= 8;
            out.push_back(static_cast<std::uint8_t>(bits >> count));
        }
    }
    // Two or four bits are left over from a partial group; a canonical text leaves them zero.
    if ((bits & ((1u << count) - 1)) != 0)
        return std::nullopt;
    return out;
}

} // namespace qel::platform::crypto

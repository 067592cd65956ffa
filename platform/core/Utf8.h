#pragma once
// The one UTF-8 walker (RFC 3629 section 4): the character at a position, or the ill-formed part
// found there, and what is built on it: validation, the sanitising decode and UTF-16 length.
// The step is inline and ASCII runs go eight bytes at a time, since frame validation and every
// delivered text message walk through here.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace qel::platform::core {

inline constexpr char32_t kReplacementCharacter = 0xFFFD;

// What one step of the walk found.
struct Utf8Step {
    char32_t CodePoint = kReplacementCharacter; // U+FFFD when ill-formed
    // Bytes of the character; for an ill-formed part, its longest prefix that could begin a
    // character (at least 1), which is what one U+FFFD replaces.
    std::uint8_t Size = 1;
    bool Valid = false;
    // Ill-formed only because the text ends inside a sequence that more bytes could complete.
    bool CutShort = false;
};

// The sequence a lead byte starts: its length (0 when it starts none) and the range of its
// second byte, which rules out overlong forms, surrogates and code points above U+10FFFF.
struct Utf8Lead {
    std::uint8_t Length;
    std::uint8_t Low;
    std::uint8_t High;
};

constexpr Utf8Lead Utf8LeadRule(std::uint8_t aByte)
{
    if (aByte < 0x80)
        return {1, 0, 0};
    if (aByte >= 0xC2 && aByte <= 0xDF)
        return {2, 0x80, 0xBF};
    if (aByte == 0xE0)
        return {3, 0xA0, 0xBF};
    if (aByte == 0xED)
        return {3, 0x80, 0x9F};
    if (aByte >= 0xE1 && aByte <= 0xEF)
        return {3, 0x80, 0xBF};
    if (aByte == 0xF0)
        return {4, 0x90, 0xBF};
    if (aByte >= 0xF1 && aByte <= 0xF3)
        return {4, 0x80, 0xBF};
    if (aByte == 0xF4)
        return {4, 0x80, 0x8F};
    return {0, 0, 0};
}

// The rule above for every byte, looked up rather than worked out on the hot path.
inline constexpr auto kUtf8Leads = [] {
    std::array<Utf8Lead, 256> leads{};
    for (int b = 0; b < 256; ++b)
        leads[static_cast<std::size_t>(b)] = Utf8LeadRule(static_cast<std::uint8_t>(b));
    return leads;
}();

constexpr Utf8Lead Utf8LeadOf(std::uint8_t aByte) { return kUtf8Leads[aByte]; }

// The character (or ill-formed part) that starts at aText[aAt]; aAt < aText.size(). Always
// inlined: a caller that does not read CodePoint then does not pay for working it out.
[[gnu::always_inline]] inline Utf8Step NextUtf8(std::string_view aText, std::size_t aAt)
{
    const auto* p = reinterpret_cast<const std::uint8_t*>(aText.data()) + aAt;
    const std::size_t left = aText.size() - aAt;
    const auto cut = [](std::uint8_t aSize) { return Utf8Step{kReplacementCharacter, aSize, false, true}; };
    const auto bad = [](std::uint8_t aSize) { return Utf8Step{kReplacementCharacter, aSize, false, false}; };
    const auto tail = [p](int k) { return static_cast<char32_t>(p[k] & 0x3F); };
    if (p[0] < 0x80)
        return {p[0], 1, true, false};
    const Utf8Lead lead = Utf8LeadOf(p[0]);
    if (lead.Length == 0)
        return bad(1);
    if (left < 2)
        return cut(1);
    if (p[1] < lead.Low || p[1] > lead.High)
        return bad(1);
    if (lead.Length == 2)
        return {(static_cast<char32_t>(p[0] & 0x1F) << 6) | tail(1), 2, true, false};
    if (left < 3)
        return cut(2);
    if ((p[2] & 0xC0) != 0x80)
        return bad(2);
    if (lead.Length == 3)
        return {(static_cast<char32_t>(p[0] & 0x0F) << 12) | (tail(1) << 6) | tail(2), 3, true, false};
    if (left < 4)
        return cut(3);
    if ((p[3] & 0xC0) != 0x80)
        return bad(3);
    return {(static_cast<char32_t>(p[0] & 0x07) << 18) | (tail(1) << 12) | (tail(2) << 6) | tail(3), 4, true, false};
}

// How many bytes from aAt on are ASCII, eight at a time.
inline std::size_t AsciiRun(std::string_view aText, std::size_t aAt)
{
    constexpr std::uint64_t kHighBits = 0x8080808080808080ull;
    const char* p = aText.data();
    const std::size_t n = aText.size();
    std::size_t i = aAt;
    for (; i + 8 <= n; i += 8) {
        std::uint64_t word;
        std::memcpy(&word, p + i, 8);
        if (word & kHighBits)
            break;
    }
    while (i < n && static_cast<std::uint8_t>(p[i]) < 0x80)
        ++i;
    return i - aAt;
}

// Where the first ill-formed part begins; aText.size() when there is none.
std::size_t Utf8ValidPrefix(std::string_view aText);
inline bool IsValidUtf8(std::string_view aText) { return Utf8ValidPrefix(aText) == aText.size(); }
// The text with each ill-formed part replaced by one U+FFFD; never fails.
std::string SanitizeUtf8(std::string_view aText);
// Characters counted as UTF-16 units: two beyond the basic plane, and one for each ill-formed
// part (the U+FFFD a decoder makes of it).
std::size_t Utf16Length(std::string_view aText);
// The bytes that hold the first aUnits UTF-16 units of the text, counted as Utf16Length does;
// npos when the text is shorter, or when the last unit would split a character in two.
std::size_t Utf16PrefixBytes(std::string_view aText, std::size_t aUnits);

} // namespace qel::platform::core

// Canonical Huffman code of RFC 7541 Appendix B. The code is canonical (codes of one length are
// consecutive, ordered by symbol, and each length continues the shorter ones shifted left), so the
// table of code lengths per symbol is all that is stored; codes and decoding ranges follow from it.
#include "qelHTTP2_HPACK_Huffman.h"

#include <array>

namespace qel {

namespace {

constexpr int kSymbolCount = 257; // 256 octets and EOS
constexpr int kEOS = 256;
constexpr int kMaxCodeLength = 30;

// Code length in bits of each symbol, 0-255 then EOS.
constexpr std::array<std::uint8_t, kSymbolCount> kCodeLengths = {
    13, 23, 28, 28, 28, 28, 28, 28, 28, 24, 30, 28, 28, 30, 28, 28,
    28, 28, 28, 28, 28, 28, 30, 28, 28, 28, 28, 28, 28, 28, 28, 28,
     6, 10, 10, 12, 13,  6,  8, 11, 10, 10,  8, 11,  8,  6,  6,  6,
     5,  5,  5,  6,  6,  6,  6,  6,  6,  6,  7,  8, 15,  6, 12, 10,
    13,  6,  7,  7,  7,  7,  7,  7,  7,  7,  7,  7,  7,  7,  7,  7,
     7,  7,  7,  7,  7,  7,  7,  7,  8,  7,  8, 13, 19, 13, 14,  6,
    15,  5,  6,  5,  6,  5,  6,  6,  6,  5,  7,  7,  6,  6,  6,  5,
     6,  7,  6,  5,  5,  6,  7,  7,  7,  7,  7, 15, 11, 14, 13, 28,
    20, 22, 20, 20, 22, 22, 22, 23, 22, 23, 23, 23, 23, 23, 24, 23,
    24, 24, 22, 23, 24, 23, 23, 23, 23, 21, 22, 23, 22, 23, 23, 24,
    22, 21, 20, 22, 22, 23, 23, 21, 23, 22, 22, 24, 21, 22, 23, 23,
    21, 21, 22, 21, 23, 22, 23, 23, 20, 22, 22, 22, 23, 22, 22, 23,
    26, 26, 20, 19, 22, 23, 22, 25, 26, 26, 26, 27, 27, 26, 24, 25,
    19, 21, 26, 27, 27, 26, 27, 24, 21, 21, 26, 26, 28, 27, 27, 27,
    20, 24, 20, 21, 22, 21, 21, 23, 22, 22, 25, 25, 24, 24, 26, 23,
    26, 27, 26, 26, 27, 27, 27, 27, 27, 28, 27, 27, 27, 27, 27, 26,
    30
};

struct CodeTables {
    std::array<std::uint32_t, kSymbolCount> Codes{};
    // Per length L: codes of length L lie in [First[L], Limit[L]); Offset[L] is the position of
    // the first of them in Symbols.
    std::array<std::uint32_t, kMaxCodeLength + 1> First{};
    std::array<std::uint32_t, kMaxCodeLength + 1> Limit{};
    std::array<std::uint16_t, kMaxCodeLength + 1> Offset{};
    std::array<std::uint16_t, kSymbolCount> Symbols{}; // ordered by length, then symbol
};

constexpr CodeTables BuildTables()
{
    CodeTables t;
    std::uint32_t code = 0;
    std::uint16_t position = 0;
    for (int length = 1; length <= kMaxCodeLength; ++length) {
        t.First[length] = code;
        t.Offset[length] = position;
        for (int symbol = 0; symbol < kSymbolCount; ++symbol) {
            if (kCodeLengths[symbol] != length)
                continue;
            t.Codes[symbol] = code++;
            t.Symbols[position++] = static_cast<std::uint16_t>(symbol);
        }
        t.Limit[length] = code;
        code <<= 1;
    }
    return t;
}

constexpr CodeTables kTables = BuildTables();
static_assert(kTables.Codes[0] == 0x1ff8 && kTables.Codes[kEOS] == 0x3fffffff, "RFC 7541 Appendix B");

} // namespace

std::size_t HuffmanEncodedLength(std::string_view aText)
{
    std::size_t bits = 0;
    for (unsigned char c : aText)
        bits += kCodeLengths[c];
    return (bits + 7) / 8;
}

void HuffmanEncode(std::string_view aText, std::vector<std::uint8_t>& aOut)
{
    std::uint64_t acc = 0;
    int pending = 0;
    for (unsigned char c : aText) {
        acc = (acc << kCodeLengths[c]) | kTables.Codes[c];
        pending += kCodeLengths[c];
        while (pending >= 8) {
            pending -= 8;
            aOut.push_back(static_cast<std::uint8_t>(acc >> pending));
        }
    }
    if (pending > 0)
        aOut.push_back(static_cast<std::uint8_t>((acc << (8 - pending)) | (0xffu >> pending)));
}

std::string_view HuffmanDecode(std::span<const std::uint8_t> aBytes, std::string& aOut)
{
    std::uint64_t acc = 0; // the low `pending` bits are not decoded yet
    int pending = 0;
    std::size_t next = 0;
    aOut.reserve(aOut.size() + aBytes.size() * 8 / 5); // the shortest code has 5 bits
    for (;;) {
        while (pending <= 56 && next < aBytes.size()) {
            acc = (acc << 8) | aBytes[next++];
            pending += 8;
        }
        int length = 5; // the shortest code
        for (; length <= kMaxCodeLength && length <= pending; ++length) {
            const auto prefix = static_cast<std::uint32_t>((acc >> (pending - length)) & ((1ull << length) - 1));
            if (prefix < kTables.Limit[length])
                break;
        }
        if (length > kMaxCodeLength)
            return kHPackErrInvalidHuffmanCode;
        if (length > pending)
            break; // the rest is no whole code: padding
        const auto prefix = static_cast<std::uint32_t>((acc >> (pending - length)) & ((1ull << length) - 1));
        const int symbol = kTables.Symbols[kTables.Offset[length] + (prefix - kTables.First[length])];
        if (symbol == kEOS)
            return kHPackErrHuffmanEOS;
        aOut.push_back(static_cast<char>(symbol));
        pending -= length;
    }
    // RFC 7541 section 5.2: at most 7 bits of padding, all of them the start of EOS (1-bits).
    if (pending > 7)
        return kHPackErrPaddingTooLong;
    const std::uint64_t mask = (1ull << pending) - 1;
    if ((acc & mask) != mask)
        return kHPackErrInvalidPadding;
    return {};
}

} // namespace qel

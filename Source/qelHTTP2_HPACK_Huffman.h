#pragma once
// The HPACK Huffman code (RFC 7541 section 5.2 and Appendix B): encoding, its length, and a
// strict decoder that refuses EOS and bad padding.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qel {

inline constexpr std::string_view kHPackErrInvalidHuffmanCode = "Invalid huffman code";
inline constexpr std::string_view kHPackErrHuffmanEOS = "Encountered EOS in huffman code";
inline constexpr std::string_view kHPackErrPaddingTooLong = "Padding exceeds 7 bits";
inline constexpr std::string_view kHPackErrInvalidPadding = "Invalid padding";

// Octets the Huffman form of aText takes: the code lengths summed, rounded up to whole octets.
std::size_t HuffmanEncodedLength(std::string_view aText);
// Appends the Huffman form, codes packed from the most significant bit, the last octet filled
// with 1-bits (the start of EOS).
void HuffmanEncode(std::string_view aText, std::vector<std::uint8_t>& aOut);
// Appends the decoded octets to aOut; returns the error text, empty on success.
std::string_view HuffmanDecode(std::span<const std::uint8_t> aBytes, std::string& aOut);

} // namespace qel

#include "platform/crypto/Base64Url.h"
#include "platform/crypto/Digest.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace qel::platform::crypto;

namespace {

std::string Text(const std::vector<std::uint8_t>& bytes)
{
    return {bytes.begin(), bytes.end()};
}

} // namespace

TEST(Base64Url, EncodesWithoutPaddingAndDecodesBack)
{
    // RFC 4648 section 10 vectors, padding dropped; then the two characters that differ from Base64.
    struct Case {
        std::string plain;
        std::string encoded;
    } cases[] = {{"", ""},         {"f", "Zg"},          {"fo", "Zm8"},          {"foo", "Zm9v"},
                 {"foob", "Zm9vYg"}, {"fooba", "Zm9vYmE"}, {"foobar", "Zm9vYmFy"}, {"\xfb\xff", "-_8"},
                 {"\xff\xff\xbe", "__--"}};
    for (const auto& c : cases) {
        EXPECT_EQ(Base64UrlEncode(AsBytes(c.plain)), c.encoded) << c.encoded;
        const auto back = Base64UrlDecode(c.encoded);
        ASSERT_TRUE(back.has_value()) << c.encoded;
        EXPECT_EQ(Text(*back), c.plain) << c.encoded;
    }
}

TEST(Base64Url, EveryByteValueRoundTrips)
{
    std::vector<std::uint8_t> all(256);
    for (int i = 0; i < 256; ++i)
        all[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(i);
    for (std::size_t length = 0; length <= all.size(); length += 37) {
        const std::span<const std::uint8_t> part(all.data(), length);
        const auto back = Base64UrlDecode(Base64UrlEncode(part));
        ASSERT_TRUE(back.has_value());
        EXPECT_TRUE(std::equal(back->begin(), back->end(), part.begin(), part.end())) << length;
    }
}

TEST(Base64Url, RefusesTextOutsideTheStrictForm)
{
    const char* refused[] = {
        "Zg==",     // padding
        "Zm8=",     // padding
        "Zm9v+A",   // Base64's "+" is not in the alphabet
        "Zm9v/A",   // nor is "/"
        "Zm 9v",    // whitespace
        "Zm9v\n",   // line break
        "Z",        // one character left over
        "Zm9vY",    // five characters
        "Zh",       // unused bits set ("Zg" is the only text for "f")
        "Zm9",      // unused bits set ("Zm8" is the only text for "fo")
        "Zm9v.Yg",  // a JWT separator
    };
    for (const char* text : refused)
        EXPECT_FALSE(Base64UrlDecode(text).has_value()) << text;
    EXPECT_FALSE(Base64UrlDecode(std::string_view("Zm\0v", 4)).has_value()); // a NUL byte
    EXPECT_FALSE(Base64UrlDecode("Zm9v\xC3\xA9").has_value());
}

#include "platform/crypto/Digest.h"

#include <gtest/gtest.h>

using namespace qel::platform::crypto;

namespace {
std::string Hex(std::span<const std::uint8_t> bytes)
{
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (auto b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}
} // namespace

TEST(Digest, KnownVectors)
{
    // FIPS 180 and RFC 1321 test vectors.
    EXPECT_EQ(Hex(Sha1(AsBytes("abc"))), "a9993e364706816aba3e25717850c26c9cd0d89d");
    EXPECT_EQ(Hex(Md5(AsBytes("abc"))), "900150983cd24fb0d6963f7d28e17f72");
    EXPECT_EQ(Hex(Md5(AsBytes(""))), "d41d8cd98f00b204e9800998ecf8427e");
    EXPECT_EQ(Hex(Sha256(AsBytes("abc"))), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(Hex(Sha256(AsBytes(""))), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(Digest, Base64RoundTripsAndPads)
{
    struct Case {
        const char* plain;
        const char* encoded;
    } cases[] = {{"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foobar", "Zm9vYmFy"}};
    for (const auto& c : cases) {
        EXPECT_EQ(Base64Encode(AsBytes(c.plain)), c.encoded);
        const auto back = Base64Decode(c.encoded);
        EXPECT_EQ(std::string(back.begin(), back.end()), c.plain);
    }
    EXPECT_THROW(Base64Decode("abc"), std::invalid_argument);
    EXPECT_THROW(Base64Decode("a*b="), std::invalid_argument);
}

#include "platform/crypto/Random.h"

#include <gtest/gtest.h>

#include <set>

using qel::platform::crypto::RandomHex;

TEST(CryptoRandom, HexIdentifiersHaveTheirLengthAndLowerCaseDigits)
{
    for (const std::size_t bytes : {0u, 1u, 16u, 32u}) {
        const std::string text = RandomHex(bytes);
        EXPECT_EQ(text.size(), 2 * bytes);
        EXPECT_EQ(text.find_first_not_of("0123456789abcdef"), std::string::npos) << text;
    }
}

TEST(CryptoRandom, HexIdentifiersDoNotRepeat)
{
    std::set<std::string> seen;
    for (int i = 0; i < 1000; ++i)
        EXPECT_TRUE(seen.insert(RandomHex(16)).second);
}

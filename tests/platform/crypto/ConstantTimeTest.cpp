#include "platform/crypto/ConstantTime.h"

#include <gtest/gtest.h>

#include <string>

using qel::platform::crypto::EqualConstantTime;

TEST(CryptoConstantTime, EqualOnlyForTheSameBytes)
{
    const struct {
        std::string A, B;
        bool Equal;
    } cases[] = {
        {"", "", true},
        {"secret", "secret", true},
        {"secret", "secreT", false},
        {"secret", "Secret", false},
        {"secret", "secret ", false},
        {"", "x", false},
        {std::string("a\0b", 3), std::string("a\0c", 3), false},
        {std::string("a\0b", 3), std::string("a\0b", 3), true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(EqualConstantTime(c.A, c.B), c.Equal) << c.A << " / " << c.B;
        EXPECT_EQ(EqualConstantTime(c.B, c.A), c.Equal) << c.B << " / " << c.A;
    }
}

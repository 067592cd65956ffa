#include "platform/crypto/ConstantTime.h"
#include "platform/crypto/Digest.h"

#include <gtest/gtest.h>

using namespace qel::platform::crypto;

TEST(ConstantTime, EqualOnlyForSameLengthAndBytes)
{
    struct Case {
        std::string_view a, b;
        bool equal;
    } cases[] = {{"", "", true},          {"abc", "abc", true},  {"abc", "abd", false}, {"abc", "xbc", false},
                 {"abc", "ab", false},    {"ab", "abc", false},  {"", "a", false},      {std::string_view("a\0b", 3), std::string_view("a\0c", 3), false}};
    for (const auto& c : cases) {
        EXPECT_EQ(EqualConstantTime(AsBytes(c.a), AsBytes(c.b)), c.equal) << c.a << " / " << c.b;
        EXPECT_EQ(EqualConstantTime(c.a, c.b), c.equal) << "as text: " << c.a << " / " << c.b;
    }
}

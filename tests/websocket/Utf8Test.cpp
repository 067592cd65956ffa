// UTF-8 checks of incoming text: well-formedness by RFC 3629, the lenient decoder, and the
// UTF-16 count used when writes are split.
#include "qelWebSocket_Frame.h"
#include "FrameTestSupport.h"

#include <gtest/gtest.h>

using namespace qel;
using namespace qel::test;

TEST(Utf8, WellFormedFollowsTheSequenceTable)
{
    struct Case {
        const char* hex;
        bool valid;
    } cases[] = {
        {"", true},
        {"00 41 7f", true},
        {"80", false},             // a continuation byte alone
        {"c0 80", false},          // overlong NUL
        {"c1 bf", false},          // overlong
        {"c2 80", true},           {"df bf", true},
        {"c2 7f", false},          {"c2 c0", false},
        {"c2", false},             // cut short, not at the end of an F4
        {"e0 a0 80", true},        {"e0 9f bf", false}, // overlong three-byte form
        {"e1 80 80", true},        {"ec bf bf", true},  {"ee 80 80", true}, {"ef bf bf", true},
        {"ed 80 80", true},        {"ed 9f bf", true},
        {"ed a0 80", false},       // a UTF-16 surrogate
        {"e1 80", false},          {"e1 80 c0", false},
        {"f0 90 80 80", true},     {"f0 8f bf bf", false}, // overlong four-byte form
        {"f1 80 80 80", true},     {"f3 bf bf bf", true},
        {"f4 80 80 80", true},     {"f4 8f bf bf", true},
        {"f4 90 80 80", false},    // above U+10FFFF
        {"f5 80 80 80", false},    {"ff", false}, {"fe", false},
        {"f0 90 80", false},       // cut inside a four-byte sequence
        {"41 f4", true},           // a lone F4 as the very last byte
        {"f4", true},
        {"f4 41", false},          // F4 followed by something else
        {"f4 8f", false},          // cut after two bytes of an F4 sequence
        {"f4 f4", false},          // an F4 followed by another: only the very last byte may be lone
        {"ce ba e1 bd b9 cf 83 ce bc ce b5", true}, // "κόσμε"
    };
    for (const auto& t : cases)
        EXPECT_EQ(IsWellFormedUTF8(FromHex(t.hex)), t.valid) << t.hex;
}

TEST(Utf8, LongAsciiRunsWithOneBadByteAnywhereAreCaught)
{
    for (std::size_t at = 0; at < 40; ++at) {
        Bytes text(40, 'a');
        EXPECT_TRUE(IsWellFormedUTF8(text));
        text[at] = 0xC0;
        EXPECT_FALSE(IsWellFormedUTF8(text)) << at;
    }
}

TEST(Utf8, LenientDecodingReplacesEachMalformedPart)
{
    struct Case {
        const char* hex;
        std::string text;
    } cases[] = {
        {"48 69", "Hi"},
        {"ce ba", "\xce\xba"},
        {"c0 80", "\xef\xbf\xbd\xef\xbf\xbd"},          // two bytes that can start nothing
        {"41 e1 80 42", "A\xef\xbf\xbd" "B"},           // a cut sequence is one replacement
        {"f0 90 80", "\xef\xbf\xbd"},
        {"ed a0 80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
        {"41 f4", "A\xef\xbf\xbd"},
    };
    for (const auto& t : cases) {
        const std::string got = DecodeUTF8Lenient(FromHex(t.hex));
        EXPECT_EQ(Hex(ToBytes(got)), Hex(ToBytes(t.text))) << t.hex;
        EXPECT_TRUE(IsWellFormedUTF8(ToBytes(got))) << t.hex;
    }
}

TEST(Utf8, Utf16LengthCountsSurrogatePairsTwice)
{
    EXPECT_EQ(UTF16Length(""), 0u);
    EXPECT_EQ(UTF16Length("abc"), 3u);
    EXPECT_EQ(UTF16Length("\xc3\xa9t\xc3\xa9"), 3u);     // "été"
    EXPECT_EQ(UTF16Length("\xe2\x82\xac"), 1u);          // euro sign
    EXPECT_EQ(UTF16Length("\xf0\x9f\x98\x80" "a"), 3u);  // an emoji and "a"
}

// The UTF-8 walker: one step at a position (character, ill-formed part, or a sequence cut by the
// end of the text), and the validation, sanitising decode and UTF-16 count built on it.
#include "platform/core/Utf8.h"

#include <gtest/gtest.h>

#include <string>

using namespace qel::platform::core;

TEST(CoreUtf8, StepDecodesACharacterOrMeasuresTheIllFormedPart)
{
    const struct {
        std::string Text;
        char32_t Code;
        int Size;
        bool Valid, CutShort;
    } cases[] = {
        {"A", U'A', 1, true, false},
        {std::string(1, '\0'), 0, 1, true, false},
        {"\xC2\x80", 0x80, 2, true, false},
        {"\xDF\xBF", 0x7FF, 2, true, false},
        {"\xE0\xA0\x80", 0x800, 3, true, false},
        {"\xED\x9F\xBF", 0xD7FF, 3, true, false},
        {"\xEF\xBF\xBD", 0xFFFD, 3, true, false},
        {"\xF0\x90\x80\x80", 0x10000, 4, true, false},
        {"\xF4\x8F\xBF\xBF", 0x10FFFF, 4, true, false},
        {"\xF0\x9F\x99\x82x", 0x1F642, 4, true, false}, // what follows is not its concern
        {"\x80", 0xFFFD, 1, false, false},              // a continuation byte alone
        {"\xC0\x80", 0xFFFD, 1, false, false},          // overlong: C0 starts nothing
        {"\xE0\x9F\xBF", 0xFFFD, 1, false, false},      // overlong three-byte form
        {"\xED\xA0\x80", 0xFFFD, 1, false, false},      // a UTF-16 surrogate
        {"\xF4\x90\x80\x80", 0xFFFD, 1, false, false},  // above U+10FFFF
        {"\xF5\x80", 0xFFFD, 1, false, false},
        {"\xE1\x80x", 0xFFFD, 2, false, false},         // cut by another character
        {"\xF0\x90\x80", 0xFFFD, 3, false, true},       // cut by the end of the text
        {"\xC3", 0xFFFD, 1, false, true},
        {"\xF4", 0xFFFD, 1, false, true},
    };
    for (const auto& c : cases) {
        const Utf8Step step = NextUtf8(c.Text, 0);
        EXPECT_EQ(step.CodePoint, c.Code) << c.Text;
        EXPECT_EQ(step.Size, c.Size) << c.Text;
        EXPECT_EQ(step.Valid, c.Valid) << c.Text;
        EXPECT_EQ(step.CutShort, c.CutShort) << c.Text;
    }
}

TEST(CoreUtf8, ValidPrefixStopsAtTheFirstIllFormedPartAfterAnyAsciiRun)
{
    for (std::size_t at = 0; at < 40; ++at) {
        std::string text(40, 'a');
        EXPECT_EQ(Utf8ValidPrefix(text), text.size());
        text[at] = '\xC0';
        EXPECT_EQ(Utf8ValidPrefix(text), at);
        EXPECT_FALSE(IsValidUtf8(text));
        text[at] = '\xC3'; // followed by "a", or by nothing
        EXPECT_EQ(Utf8ValidPrefix(text), at);
    }
    EXPECT_EQ(Utf8ValidPrefix("\xCE\xBA\xE1\xBD\xB9\xCF\x83\xCE\xBC\xCE\xB5"), 11u);
    EXPECT_EQ(Utf8ValidPrefix("ab\xCE\xBA\xED\xA0\x80"), 4u);
}

TEST(CoreUtf8, SanitisingReplacesEachIllFormedPartOnce)
{
    const struct {
        std::string In, Out;
    } cases[] = {
        {"plain", "plain"},
        {"gr\xC3\xBC\xC3\x9F" "e", "gr\xC3\xBC\xC3\x9F" "e"},
        {"a\xFF" "b", "a\xEF\xBF\xBD" "b"},
        {"\xE1\x80" "B", "\xEF\xBF\xBD" "B"},
        {"\xC0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"x\xF0\x9F\x99", "x\xEF\xBF\xBD"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(SanitizeUtf8(c.In), c.Out) << c.In;
        EXPECT_TRUE(IsValidUtf8(SanitizeUtf8(c.In))) << c.In;
    }
}

TEST(CoreUtf8, Utf16LengthCountsPairsBeyondTheBasicPlaneAndOneUnitPerIllFormedPart)
{
    const struct {
        std::string Text;
        std::size_t Units;
    } cases[] = {
        {"", 0},
        {"abc", 3},
        {"\xC3\xA9t\xC3\xA9", 3},
        {"\xE2\x82\xAC", 1},
        {"\xF0\x9F\x98\x80" "a", 3},
        {std::string(100, 'a') + "\xF0\x9F\x98\x80", 102},
        {"\xED\xA0\x80", 3}, // as many units as the replacements a decoder makes
        {"\xE1\x80" "B", 2},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Utf16Length(c.Text), c.Units) << c.Text;
        EXPECT_EQ(Utf16Length(c.Text), Utf16Length(SanitizeUtf8(c.Text))) << c.Text;
    }
}

TEST(CoreUtf8, Utf16PrefixBytesFindsWhereTheUnitsEnd)
{
    const std::string text = "a\xC3\xA9\xF0\x9F\x98\x80" "b"; // units: 1, 1, 2, 1
    const struct {
        std::size_t Units, Bytes;
    } cases[] = {
        {0, 0}, {1, 1}, {2, 3}, {3, std::string::npos}, {4, 7}, {5, 8}, {6, std::string::npos},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Utf16PrefixBytes(text, c.Units), c.Bytes) << c.Units;
    EXPECT_EQ(Utf16PrefixBytes(std::string(100, 'x'), 97), 97u);
    EXPECT_EQ(Utf16PrefixBytes("\xFF\xFF" "a", 2), 2u); // one unit per ill-formed byte
}

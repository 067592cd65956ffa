#include "platform/core/TextMatch.h"

#include <gtest/gtest.h>

using namespace qel::platform::core;

TEST(TextMatch, MasksMatchWholeTextsWithoutCase)
{
    struct Case {
        const char* text;
        const char* mask;
        bool matches;
    } cases[] = {
        {"GET /chat HTTP/1.1", "*HTTP/1.*", true},
        {"GET /chat HTTP/1.1", "GET *", true},
        {"get /chat http/1.1", "GET *", true},
        {"POST /qel/xhr/ABC HTTP/1.1", "POST /qel/xhr/*", true},
        {"PUT / HTTP/1.1", "GET *", false},
        {"GET", "GET *", false},
        {"data: x", "data:*", true},
        {"abc", "a?c", true},
        {"ac", "a?c", false},
        {"", "*", true},
        {"", "", true},
        {"x", "", false},
        {"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaab", "*a*a*a*a*a*a*a*a*c", false},
        {"/RTC/monitor-ID/x", "*/monitor-id*", true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(MatchesMask(c.text, c.mask), c.matches) << c.text << " ~ " << c.mask;
}

TEST(TextMatch, StrictSplitKeepsEmptyPartsAndSpaces)
{
    EXPECT_EQ(SplitStrict("a,b"), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(SplitStrict("a,,b"), (std::vector<std::string>{"a", "", "b"}));
    EXPECT_EQ(SplitStrict(" a , b"), (std::vector<std::string>{" a ", " b"}));
    EXPECT_EQ(SplitStrict(""), (std::vector<std::string>{""}));
}

TEST(TextMatch, CaseHelpers)
{
    EXPECT_TRUE(SameText("Upgrade", "UPGRADE"));
    EXPECT_FALSE(SameText("Upgrade", "Upgrades"));
    EXPECT_TRUE(ContainsText("Upgrade: WebSocket", "upgrade: websocket"));
    EXPECT_FALSE(ContainsText("Upgrade: h2c", "websocket"));
    EXPECT_TRUE(StartsText("Accept: text/event-stream", "accept:"));
    EXPECT_EQ(Trim("  x y \t"), "x y");
}

TEST(TextMatch, ReplaceTextTakesEveryOccurrenceWithoutCase)
{
    struct Case {
        const char* text;
        const char* pattern;
        const char* replacement;
        const char* result;
    } cases[] = {
        {"ws{%ssl%}://{%HOST%}:{%Port%}/", "{%host%}", "[::1]", "ws{%ssl%}://[::1]:{%Port%}/"},
        {"{%ssl%}{%SSL%}x{%Ssl%}", "{%ssl%}", "", "x"},
        {"aaa", "a", "aa", "aaaaaa"},
        {"no placeholder", "{%port%}", "80", "no placeholder"},
        {"{%port", "{%port%}", "80", "{%port"},
        {"", "{%port%}", "80", ""},
        {"text", "", "x", "text"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ReplaceText(c.text, c.pattern, c.replacement), c.result) << c.text << " / " << c.pattern;
}

/*
 * Checks the header list and the comma-list token search: names match in any letter case, yet
 * fields keep their order and own spelling, and a missing name reads as an empty string through
 * Value but as no result through Find.
 */
#include "platform/http/HeaderList.h"

#include <gtest/gtest.h>

using namespace qel::platform::http;

TEST(HttpHeaderList, LooksUpWithoutCaseAndKeepsOrder)
{
    HeaderList h;
    h.Add("Content-Type", "text/plain");
    h.Add("X-A", "1");
    h.Add("x-a", "2");
    EXPECT_TRUE(h.Has("CONTENT-TYPE"));
    EXPECT_EQ(h.Value("content-type"), "text/plain");
    EXPECT_EQ(h.Values("X-a"), (std::vector<std::string>{"1", "2"}));
    EXPECT_FALSE(h.Find("Missing").has_value());
    EXPECT_EQ(h.Value("Missing"), "");

    // Set leaves one field of the name: X-A at index 1 takes "3", the later x-a goes, and the
    // count falls from 3 to 2.
    h.Set("X-A", "3");
    ASSERT_EQ(h.Count(), 2u);
    EXPECT_EQ(h[1].Name, "X-A");
    EXPECT_EQ(h[1].Value, "3");
    h.Set("New", "n");
    EXPECT_EQ(h[2].Name, "New");
    EXPECT_EQ(h.Remove("x-A"), 1u);
    EXPECT_EQ(h.Count(), 2u);
}

TEST(HttpHeaderList, TokensInCommaLists)
{
    struct Case {
        const char* value;
        const char* token;
        bool has;
    } cases[] = {
        {"close", "close", true},
        {"Keep-Alive, Upgrade", "upgrade", true},
        {"keep-alive,close", "CLOSE", true},
        {"closed", "close", false},
        {"", "close", false},
        {" close ", "close", true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(HasToken(c.value, c.token), c.has) << c.value << " / " << c.token;
}

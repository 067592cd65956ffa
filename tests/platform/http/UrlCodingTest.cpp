#include "platform/http/UrlCoding.h"

#include <gtest/gtest.h>

#include <optional>
#include <utility>
#include <vector>

using namespace qel::platform::http;

TEST(HttpUrlCoding, PercentDecodingIsOnePassAndLenient)
{
    struct Case {
        const char* in;
        bool plus;
        std::string out;
    } cases[] = {
        {"a%20b", false, "a b"},
        {"%2e%2E%2e", false, "..."},
        {"%252e", false, "%2e"},
        {"a+b", false, "a+b"},
        {"a+b", true, "a b"},
        {"%", false, "%"},
        {"%4", false, "%4"},
        {"%zz", false, "%zz"},
        {"%00x", false, std::string("\0x", 2)},
        {"%C3%B6", false, "\xC3\xB6"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(PercentDecode(c.in, c.plus), c.out) << c.in;
}

TEST(HttpUrlCoding, PercentEncodingKeepsOnlyUnreservedCharacters)
{
    const struct {
        std::string In;
        const char* Out;
    } cases[] = {
        {"", ""},
        {"AZaz09-._~", "AZaz09-._~"},
        {"a b&c=d+e", "a%20b%26c%3Dd%2Be"},
        {"/?#[]@%", "%2F%3F%23%5B%5D%40%25"},
        {"\xC3\xB6", "%C3%B6"},
        {std::string("\0\x7F\xFF", 3), "%00%7F%FF"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(PercentEncode(c.In), c.Out) << c.In;
        EXPECT_EQ(PercentDecode(PercentEncode(c.In)), c.In) << "round trip of " << c.In;
    }
}

TEST(HttpUrlCoding, FormParameters)
{
    const auto p = ParseFormParams("a=1&&b=x+y%26z&c&=v&a=2");
    ASSERT_EQ(p.size(), 5u);
    EXPECT_EQ(p[1].Name, "b");
    EXPECT_EQ(p[1].Value, "x y&z");
    EXPECT_EQ(p[2].Name, "c");
    EXPECT_EQ(p[2].Value, "");
    EXPECT_EQ(p[3].Name, "");
    EXPECT_EQ(*FindValue(p, "a"), "1");
    EXPECT_EQ(FindValue(p, "A"), nullptr);
}

TEST(HttpUrlCoding, SplitQueryKeepsNamesAndValuesAsWritten)
{
    const struct {
        const char* Text;
        std::vector<std::pair<std::string, std::string>> Items;
    } cases[] = {
        {"", {}},
        {"&&", {}},
        {"a=1", {{"a", "1"}}},
        {"a=1&&b=x+y%26z&c&=v", {{"a", "1"}, {"b", "x+y%26z"}, {"c", ""}, {"", "v"}}},
        {"sid=AB&sid=CD", {{"sid", "AB"}, {"sid", "CD"}}},
        {"k=v=w&x=", {{"k", "v=w"}, {"x", ""}}},
        {"a b=1", {{"a b", "1"}}},
    };
    for (const auto& c : cases) {
        std::vector<std::pair<std::string, std::string>> items;
        for (const auto& item : SplitQuery(c.Text))
            items.emplace_back(item.Name, item.Value);
        EXPECT_EQ(items, c.Items) << c.Text;
    }
}

TEST(HttpUrlCoding, FindRawParamTakesTheFirstMatchExactlyOrWithoutCase)
{
    const std::string query = "EIO=3&SessionID=r%202&sid=&userid=u1&userid=u2";
    const struct {
        const char* Name;
        bool IgnoreCase;
        std::optional<std::string_view> Value;
    } cases[] = {
        {"EIO", false, "3"},         {"eio", false, std::nullopt}, {"eio", true, "3"},
        {"sessionid", true, "r%202"}, {"sid", false, ""},           {"userid", false, "u1"},
        {"missing", true, std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(FindRawParam(query, c.Name, c.IgnoreCase), c.Value) << c.Name;
}

// The readers of OAuth request lines, queries and form bodies, and the writers of redirect
// addresses, texts and JSON answers.
#include "qelHTTP_JWT_Server.h"
#include "qelHTTP_OAuth_Server.h"
#include "qelJSON.h"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

using namespace qel;

namespace {
using Lines = std::vector<std::string>;
using Pairs = std::vector<std::pair<std::string, std::string>>;

Pairs AsPairs(const TqelOAuthParams& aParams)
{
    Pairs out;
    for (const auto& p : aParams)
        out.emplace_back(p.Name, p.Value);
    return out;
}
} // namespace

TEST(OAuthParsers, QueryIsTheFirstLineAfterItsFirstQuestionMarkUpToABlank)
{
    const struct {
        Lines In;
        std::string Query;
    } cases[] = {
        {{}, ""},
        {{"GET /qel/oauth2/auth HTTP/1.1"}, ""},
        {{"GET /qel/oauth2/auth? HTTP/1.1"}, ""},
        {{"GET /qel/oauth2/auth?a=1&b=2 HTTP/1.1", "Host: x?y=z"}, "a=1&b=2"},
        {{"GET /p?a=1?b=2 HTTP/1.1"}, "a=1?b=2"},
        {{"GET /p?a=1"}, "a=1"},
        {{"Host: h", "GET /p?a=1 HTTP/1.1"}, ""},
        {{":method=GET", ":path=/qel/oauth2/auth?client_id=c&state=s", ":authority=h"}, "client_id=c&state=s"},
        {{":method=GET", ":authority=h"}, ""},
        {{"", ":path=/x?y=1"}, ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(OAuthRequestQuery(c.In), c.Query) << (c.In.empty() ? "" : c.In.front());
}

TEST(OAuthParsers, BodyIsTheLinesAfterTheFirstEmptyLine)
{
    const struct {
        Lines In;
        std::string Body;
        std::size_t HeadLines;
    } cases[] = {
        {{}, "", 0},
        {{"POST /t HTTP/1.1", "Host: h"}, "", 2},
        {{"POST /t HTTP/1.1", "Host: h", ""}, "", 2},
        {{"POST /t HTTP/1.1", "", "grant_type=x&code=1"}, "grant_type=x&code=1", 1},
        {{"POST /t HTTP/1.1", "", "a=1", "b=2"}, "a=1&b=2", 1},
        {{"POST /t HTTP/1.1", "", "a=1", "", "b=2"}, "a=1&b=2", 1},
        {{"", "a=1"}, "a=1", 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(OAuthRequestBody(c.In), c.Body);
        EXPECT_EQ(OAuthHeadLines(c.In).size(), c.HeadLines);
    }
}

TEST(OAuthParsers, RequestLinesJoinHeadAndBody)
{
    const struct {
        std::string Head, Body;
        Lines Out;
    } cases[] = {
        {"POST /t HTTP/1.1\r\nHost: h\r\n\r\n", "a=1&b=2", {"POST /t HTTP/1.1", "Host: h", "", "a=1&b=2"}},
        {"POST /t HTTP/1.1\nHost: h\n\n", "", {"POST /t HTTP/1.1", "Host: h", ""}},
        {"POST /t HTTP/1.1\r\n\r\n", "a=1\r\nb=2\r\n", {"POST /t HTTP/1.1", "", "a=1", "b=2"}},
        {"", "x", {"", "x"}},
        {"GET / HTTP/1.1\r\n\r\nextra\r\n", "", {"GET / HTTP/1.1", ""}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(OAuthRequestLines(c.Head, c.Body), c.Out) << c.Head;
}

TEST(OAuthParsers, ParametersAreDecodedAndFoundWithoutCase)
{
    const struct {
        std::string Text;
        Pairs Out;
    } cases[] = {
        {"", {}},
        {"&&", {}},
        {"client_id=abc&state=x%20y", {{"client_id", "abc"}, {"state", "x y"}}},
        {"scope=read+write&redirect_uri=https%3A%2F%2Fa.example%2Fcb%3Fq%3D1",
         {{"scope", "read write"}, {"redirect_uri", "https://a.example/cb?q=1"}}},
        {"state=%26code%3Devil", {{"state", "&code=evil"}}},
        {"a&b=&=c", {{"a", ""}, {"b", ""}, {"", "c"}}},
        {"k=v=w", {{"k", "v=w"}}},
        {"p=%zz%4", {{"p", "%zz%4"}}},
        {"na%6De=1", {{"name", "1"}}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(AsPairs(ParseOAuthParams(c.Text)), c.Out) << c.Text;

    const auto params = ParseOAuthParams("Client_ID=first&client_id=second&empty=");
    ASSERT_NE(FindOAuthParam(params, "CLIENT_ID"), nullptr);
    EXPECT_EQ(*FindOAuthParam(params, "CLIENT_ID"), "first");
    EXPECT_EQ(OAuthParam(params, "client_id"), "first");
    ASSERT_NE(FindOAuthParam(params, "empty"), nullptr);
    EXPECT_EQ(FindOAuthParam(params, "missing"), nullptr);
    EXPECT_EQ(OAuthParam(params, "missing"), "");
}

TEST(OAuthParsers, RedirectAddressesGainAnEncodedQuery)
{
    const struct {
        std::string URI, Code, State, Out;
    } cases[] = {
        {"https://a.example/cb", "c0de", "xyz", "https://a.example/cb?code=c0de&state=xyz"},
        {"https://a.example/cb?app=1", "c", "s", "https://a.example/cb?app=1&code=c&state=s"},
        {"https://a.example/cb", "c", "a b&code=evil#x", "https://a.example/cb?code=c&state=a%20b%26code%3Devil%23x"},
        {"https://a.example/cb", "c", "", "https://a.example/cb?code=c&state="},
        {"", "c", "s", "?code=c&state=s"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(AddOAuthQuery(c.URI, {{"code", c.Code}, {"state", c.State}}), c.Out);
}

TEST(OAuthParsers, TextsAreFilledInOrder)
{
    const struct {
        std::string Format;
        std::vector<std::string> Args;
        std::string Out;
    } cases[] = {
        {"Authorization Code not found %s", {"abc"}, "Authorization Code not found abc"},
        {"Scope %s is different from previous value %s", {"read", "write"},
         "Scope read is different from previous value write"},
        {"%s%s", {"a"}, "a"},
        {"no place", {"x"}, "no place"},
        {"%s", {"%s"}, "%s"},
        {"100%", {}, "100%"},
    };
    for (const auto& c : cases) {
        std::string out;
        if (c.Args.empty())
            out = FormatOAuthText(c.Format, {});
        else if (c.Args.size() == 1)
            out = FormatOAuthText(c.Format, {c.Args[0]});
        else
            out = FormatOAuthText(c.Format, {c.Args[0], c.Args[1]});
        EXPECT_EQ(out, c.Out) << c.Format;
    }
}

TEST(OAuthParsers, BearerTokensFromHeaderLines)
{
    const struct {
        Lines In;
        bool HasAuthorization;
        std::string Token;
    } cases[] = {
        {{"GET / HTTP/1.1", "Host: h"}, false, ""},
        {{"GET / HTTP/1.1", "Authorization: Bearer abc123"}, true, "abc123"},
        {{"GET / HTTP/1.1", "authorization: bearer abc123  "}, true, "abc123"},
        {{":method=GET", "authorization=Bearer t0k"}, true, "t0k"},
        {{"GET / HTTP/1.1", "Authorization: Basic dTpw"}, true, ""},
        {{"GET / HTTP/1.1", "Authorization: Bearer"}, true, ""},
        {{"GET / HTTP/1.1", "Authorization: Bearer first", "Authorization: Bearer second"}, true, "first"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(HasAuthorizationLine(c.In), c.HasAuthorization) << c.In.back();
        EXPECT_EQ(JWTBearerToken(c.In), c.Token) << c.In.back();
    }
}

TEST(OAuthParsers, ContentLengthOfTheHead)
{
    const struct {
        Lines In;
        std::int64_t Length;
    } cases[] = {
        {{"POST / HTTP/1.1"}, -1},
        {{"POST / HTTP/1.1", "Content-Length: 52"}, 52},
        {{"POST / HTTP/1.1", "content-length:7"}, 7},
        {{"POST / HTTP/1.1", "Content-Length:  0 "}, 0},
        {{"POST / HTTP/1.1", "Content-Length: -1"}, -1},
        {{"POST / HTTP/1.1", "Content-Length: 12x"}, -1},
        {{"POST / HTTP/1.1", "Content-Length: "}, -1},
        {{"POST / HTTP/1.1", "Content-Length: 99999999999999999999999"}, -1},
        {{"POST / HTTP/1.1", "", "Content-Length: 5"}, -1},
    };
    for (const auto& c : cases)
        EXPECT_EQ(OAuthContentLength(c.In), c.Length) << c.In.back();
}

TEST(OAuthParsers, JSONAnswersEscapeWhateverTheyHold)
{
    const std::string hostile = "{\"injected\":true}\"\\\n\x01";
    const std::string text =
        TqelOAuthJSONWriter().Add("error", "invalid_request").Add("scope", hostile).Add("expires_in", std::int64_t{3599}).Text();
    TqelJSON json;
    ASSERT_TRUE(json.Read(text)) << text;
    ASSERT_EQ(json.Count(), 3);
    EXPECT_EQ(json.Item(0)->Name(), "error");
    EXPECT_EQ(UnescapeJSONString(json.Node("scope")->Value()), hostile);
    EXPECT_EQ(json.Node("scope")->JSONType(), qelJSONString);
    EXPECT_EQ(json.Node("expires_in")->JSONType(), qelJSONNumber);
    EXPECT_EQ(json.Node("expires_in")->Value(), "3599");
    EXPECT_EQ(TqelOAuthJSONWriter().Text(), "{}");
}

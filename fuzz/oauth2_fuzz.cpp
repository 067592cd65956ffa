// libFuzzer target for the OAuth2 server's readers of queries and form bodies, and for its
// endpoints fed whole requests. The input is a request in lines (a request line, header lines,
// an empty line, a body); "$ID", "$CODE", "$REFRESH" and "$TOKEN" in it are replaced by a live
// grant id, authorization code, refresh token and access token of a fresh component, so the
// fuzzer reaches the sign-in and token steps. Besides not crashing it checks that:
// - every parameter read from a query or body is found again by its name, and a value written
//   into a redirect address reads back the same;
// - a query holds no blank and stands in the request line; a body joins lines without a line feed;
// - head and body joined as lines give back the body and the head's lines;
// - a JSON answer reads back with the same members, names and values equal when valid UTF-8;
// - a Bearer token ends without a blank; a Content-Length is never below -1;
// - the component answers a page, a 404, a JSON document that reads back, or a redirect to
//   the registered address; pending grants stay within their bound.
#include "qelHTTP_JWT_Server.h"
#include "qelHTTP_OAuth2_Server.h"
#include "qelJSON.h"

#include "platform/core/TextMatch.h"
#include "platform/core/Utf8.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

using namespace qel;

namespace {

constexpr std::string_view kRedirect = "https://c.example/cb?t=1";
constexpr int kMaxPending = 16;

void Check(bool aCondition)
{
    if (!aCondition)
        std::abort();
}

std::vector<std::string> SplitAtLineFeeds(std::string_view aText)
{
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = aText.find('\n', start);
        lines.emplace_back(aText.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
        if (end == std::string_view::npos)
            return lines;
        start = end + 1;
    }
}

void CheckParams(std::string_view aText)
{
    for (const auto& p : ParseOAuthParams(aText)) {
        const std::string* found = FindOAuthParam(ParseOAuthParams(aText), p.Name);
        Check(found != nullptr);
        const std::string uri = AddOAuthQuery(kRedirect, {{"state", p.Value}});
        Check(uri.starts_with(std::string(kRedirect) + "&state="));
        Check(OAuthParam(ParseOAuthParams(uri.substr(uri.find('?') + 1)), "state") == p.Value);
    }
}

void CheckLines(const std::vector<std::string>& aLines, std::string_view aText)
{
    const std::string query = OAuthRequestQuery(aLines);
    Check(query.find(' ') == std::string::npos);
    Check(query.empty() || aLines.front().find(query) != std::string::npos ||
          OAuthPseudoPath(aLines).find(query) != std::string::npos);
    const std::string body = OAuthRequestBody(aLines);
    Check(body.find('\n') == std::string::npos);
    const std::string token = JWTBearerToken(aLines);
    Check(token.empty() || (token.back() != ' ' && token.back() != '\t'));
    Check(OAuthContentLength(aLines) >= -1);

    const std::size_t cut = aText.find("\n\n");
    if (cut == std::string_view::npos)
        return;
    const auto joined = OAuthRequestLines(aText.substr(0, cut + 2), aText.substr(cut + 2));
    const auto head = OAuthHeadLines(joined);
    Check(joined.size() > head.size() && joined[head.size()].empty());
    Check(OAuthRequestBody(joined) == OAuthRequestBody(OAuthRequestLines("", aText.substr(cut + 2))));
}

void CheckJSON(const TqelOAuthParams& aParams)
{
    TqelOAuthJSONWriter writer;
    for (const auto& p : aParams)
        writer.Add(p.Name, p.Value);
    writer.Add("expires_in", std::int64_t{-1});
    TqelJSON json;
    Check(json.Read(writer.Text()));
    Check(json.Count() == static_cast<std::int32_t>(aParams.size()) + 1);
    for (std::size_t i = 0; i < aParams.size(); ++i) {
        const auto node = json.Item(static_cast<std::int32_t>(i));
        Check(node != nullptr && node->JSONType() == qelJSONString);
        if (platform::core::IsValidUtf8(aParams[i].Value))
            Check(UnescapeJSONString(node->Value()) == aParams[i].Value);
        if (platform::core::IsValidUtf8(aParams[i].Name))
            Check(UnescapeJSONString(node->Name()) == aParams[i].Name);
    }
    Check(json.Item(static_cast<std::int32_t>(aParams.size()))->JSONType() == qelJSONNumber);
}

// A component with one application and a grant at each stage; the input's markers replaced.
struct Live {
    TqelHTTPComponentServer_OAuth2 S;
    std::string ID, Code, Refresh, Token;

    Live()
    {
        S.OAuth2Options().Grants.MaxPending = kMaxPending;
        std::string secret, id;
        S.RegisterApp("app", std::string(kRedirect), secret, id);
        S.GetApp("app")->ClientId = "cid";
        S.GetApp("app")->ClientSecret = "sec";
        S.SetOnOAuth2Authentication([](TqelWSConnection*, TqelHTTPOAuth2Request*, const std::string& aUser,
                                       const std::string&, bool& Authenticated) { Authenticated = aUser == "alice"; });
        ID = Page();
        Code = SignIn(Page());
        const std::string answer = Answer({"POST /qel/oauth2/token HTTP/1.1", "",
                                           "grant_type=authorization_code&client_id=cid&client_secret=sec&code=" +
                                               SignIn(Page())})
                                       .Content;
        TqelJSON json;
        json.Read(answer);
        Refresh = json.Node("refresh_token") ? json.Node("refresh_token")->Value() : "";
        Token = json.Node("access_token") ? json.Node("access_token")->Value() : "";
        Check(!ID.empty() && !Code.empty() && !Refresh.empty() && !Token.empty());
    }
    TqelHTTPOAuth2Answer Answer(const std::vector<std::string>& aLines)
    {
        TqelHTTPOAuth2Answer got;
        S.ProcessHTTP(nullptr, aLines, [&](const TqelHTTPOAuth2Answer& a) { got = a; });
        return got;
    }
    std::string Page()
    {
        const auto a = Answer({"GET /qel/oauth2/auth?client_id=cid&state=s HTTP/1.1"});
        const auto at = a.Content.find("name=\"id\" value=\"");
        return at == std::string::npos ? "" : a.Content.substr(at + 17, 64);
    }
    std::string SignIn(const std::string& aID)
    {
        const auto a = Answer({"POST /qel/oauth2/auth HTTP/1.1", "", "request_type=sign-in&username=alice&id=" + aID});
        return OAuthParam(ParseOAuthParams(a.Location.substr(a.Location.find('?') + 1)), "code");
    }
    std::string Fill(std::string aText) const
    {
        aText = platform::core::ReplaceText(aText, "$ID", ID);
        aText = platform::core::ReplaceText(aText, "$CODE", Code);
        aText = platform::core::ReplaceText(aText, "$REFRESH", Refresh);
        return platform::core::ReplaceText(aText, "$TOKEN", Token);
    }
};

void CheckAnswer(const TqelHTTPOAuth2Answer& aAnswer)
{
    switch (aAnswer.Kind) {
    case TqelHTTPOAuth2Answer::None: break;
    case TqelHTTPOAuth2Answer::Status: Check(aAnswer.Code == 404 && aAnswer.Text == kOAuth2NotFound); break;
    case TqelHTTPOAuth2Answer::Redirect: Check(aAnswer.Location.starts_with(std::string(kRedirect) + "&")); break;
    case TqelHTTPOAuth2Answer::Document:
        if (aAnswer.ContentType == "application/json") {
            TqelJSON json;
            Check(json.Read(aAnswer.Content));
            Check(json.Node("error") != nullptr || json.Node("access_token") != nullptr);
        } else {
            Check(aAnswer.ContentType == "text/html" && aAnswer.Content.find("{%") == std::string::npos);
        }
        break;
    }
}

void CheckComponent(std::string_view aText)
{
    Live live;
    const auto lines = SplitAtLineFeeds(live.Fill(std::string(aText)));
    try {
        CheckAnswer(live.Answer(lines));
    } catch (const TqelWSException&) {
        Check(false); // every grant here has its application
    }
    live.S.IsOAuth2TokenValid(nullptr, lines);
    Check(live.S.Requests().PendingCount() <= kMaxPending);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* aData, std::size_t aSize)
{
    const std::string_view text(reinterpret_cast<const char*>(aData), aSize);
    const auto lines = SplitAtLineFeeds(text);
    CheckParams(text);
    CheckParams(OAuthRequestQuery(lines));
    CheckLines(lines, text);
    CheckJSON(ParseOAuthParams(text));
    CheckComponent(text);
    return 0;
}

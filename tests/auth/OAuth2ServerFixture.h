#pragma once
// The OAuth2 component fed request lines, its answers recorded: one registered application
// whose users sign in as alice/pw, and helpers for each step of the authorization-code exchange.
#include "qelHTTP_OAuth2_Server.h"
#include "qelJSON.h"

#include "platform/crypto/Digest.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qel::test {

using Lines = std::vector<std::string>;
using Answer = TqelHTTPOAuth2Answer;
using platform::http::PercentEncode;

inline constexpr const char* kRedirect = "https://client.example/cb";

// The value of an attribute-quoted field of the page, e.g. the grant id.
inline std::string FieldValue(const std::string& aPage, const std::string& aName)
{
    const std::string marker = "name=\"" + aName + "\" value=\"";
    const auto at = aPage.find(marker);
    if (at == std::string::npos)
        return {};
    const auto start = at + marker.size();
    return aPage.substr(start, aPage.find('"', start) - start);
}

// The decoded value of a query parameter of a redirect address.
inline std::string QueryValue(const std::string& aLocation, const std::string& aName)
{
    const auto mark = aLocation.find('?');
    return mark == std::string::npos ? "" : OAuthParam(ParseOAuthParams(aLocation.substr(mark + 1)), aName);
}

// "Authorization: Basic" with user and password as given.
inline std::string BasicLine(const std::string& aUser, const std::string& aPassword)
{
    return "Authorization: Basic " + platform::crypto::Base64Encode(platform::crypto::AsBytes(aUser + ":" + aPassword));
}

struct JSONAnswer {
    std::shared_ptr<TqelJSON> Doc = std::make_shared<TqelJSON>();
    std::string Text;
    std::string Get(const std::string& aName) const
    {
        const auto node = Doc->Node(aName);
        return node ? UnescapeJSONString(node->Value()) : std::string("<none>");
    }
    bool Has(const std::string& aName) const { return Doc->Node(aName) != nullptr; }
};

class OAuth2Server : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(S.RegisterApp("app", kRedirect, Secret, Id));
        S.SetOnOAuth2Authentication([](TqelWSConnection*, TqelHTTPOAuth2Request*, const std::string& aUser,
                                       const std::string& aPassword, bool& Authenticated) {
            Authenticated = aUser == "alice" && aPassword == "pw";
        });
    }

    Answer Send(const Lines& aLines)
    {
        Answer got;
        got.Kind = Answer::None;
        Sent = 0;
        Handled = S.ProcessHTTP(nullptr, aLines, [&](const Answer& a) {
            got = a;
            ++Sent;
        });
        return got;
    }
    Answer Get(const std::string& aTarget) { return Send({"GET " + aTarget + " HTTP/1.1", "Host: h"}); }
    Answer Post(const std::string& aTarget, const std::string& aBody, const Lines& aHead = {})
    {
        Lines lines = {"POST " + aTarget + " HTTP/1.1", "Host: h", "Content-Type: application/x-www-form-urlencoded"};
        lines.insert(lines.end(), aHead.begin(), aHead.end());
        lines.emplace_back();
        lines.push_back(aBody);
        return Send(lines);
    }

    std::string AuthorizeQuery(const std::string& aState = "xyz", const std::string& aScope = "read")
    {
        return "response_type=code&client_id=" + Id + "&redirect_uri=" + PercentEncode(kRedirect) +
               "&scope=" + PercentEncode(aScope) + "&state=" + PercentEncode(aState);
    }
    // The grant id from the sign-in page.
    std::string Authorize(const std::string& aQuery)
    {
        const auto a = Get("/qel/oauth2/auth?" + aQuery);
        EXPECT_EQ(a.Kind, Answer::Document) << aQuery << " -> " << a.Code << " " << a.Location;
        return FieldValue(a.Content, "id");
    }
    Answer SignIn(const std::string& aID, const std::string& aUser = "alice", const std::string& aPassword = "pw")
    {
        return Post("/qel/oauth2/auth", "request_type=sign-in&username=" + PercentEncode(aUser) +
                                            "&password=" + PercentEncode(aPassword) + "&id=" + aID);
    }
    // Authorization and sign-in: the redirect's code.
    std::string Code(const std::string& aQuery)
    {
        const auto a = SignIn(Authorize(aQuery));
        EXPECT_EQ(a.Kind, Answer::Redirect);
        return QueryValue(a.Location, "code");
    }
    std::string Code() { return Code(AuthorizeQuery()); }

    // The token endpoint's JSON answer; aHead adds header lines.
    JSONAnswer Token(const std::string& aBody, const Lines& aHead = {})
    {
        const auto a = Post("/qel/oauth2/token", aBody, aHead);
        JSONAnswer j;
        EXPECT_EQ(a.Kind, Answer::Document) << aBody;
        EXPECT_EQ(a.ContentType, "application/json");
        j.Text = a.Content;
        EXPECT_TRUE(j.Doc->Read(a.Content)) << a.Content;
        return j;
    }
    std::string CodeBody(const std::string& aCode)
    {
        return "grant_type=authorization_code&code=" + aCode + "&redirect_uri=" + PercentEncode(kRedirect) +
               "&client_id=" + Id + "&client_secret=" + Secret;
    }
    std::string RefreshBody(const std::string& aRefresh, const std::string& aScope = "read")
    {
        return "grant_type=refresh_token&refresh_token=" + aRefresh + "&scope=" + aScope + "&client_id=" + Id +
               "&client_secret=" + Secret;
    }
    // A full exchange: the token answer.
    JSONAnswer Exchange() { return Token(CodeBody(Code())); }

    TqelHTTPComponentServer_OAuth2 S;
    std::string Secret, Id;
    bool Handled = false;
    int Sent = 0;
};

} // namespace qel::test

// Authorization requests the server refuses through the client's registered address: a
// response_type other than "code", parameters given twice, PKCE challenges it does not take.
#include "OAuth2ServerFixture.h"

using namespace qel;
using namespace qel::test;

namespace {

// The RFC 7636 appendix B challenge.
constexpr const char* kChallenge = "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM";

struct RefusalCase {
    const char* Name;
    std::string Query; // after client_id and redirect_uri
    std::string_view Error;
    std::string_view Description;
};

} // namespace

TEST_F(OAuth2Server, RefusedAuthorizationRequestsAreRedirectedWithTheirErrorAndState)
{
    const std::string s256 = "&code_challenge_method=S256";
    const RefusalCase cases[] = {
        {"no response_type", "&state=xyz", kOAuth2ErrorInvalidRequest, kOAuth2ResponseTypeMissing},
        {"response_type token", "&response_type=token&state=xyz", kOAuth2ErrorUnsupportedResponseType,
         kOAuth2ResponseTypeNotCode},
        {"response_type code token", "&response_type=code%20token&state=xyz", kOAuth2ErrorUnsupportedResponseType,
         kOAuth2ResponseTypeNotCode},
        {"response_type in capitals", "&response_type=CODE&state=xyz", kOAuth2ErrorUnsupportedResponseType,
         kOAuth2ResponseTypeNotCode},
        {"response_type empty", "&response_type=&state=xyz", kOAuth2ErrorUnsupportedResponseType,
         kOAuth2ResponseTypeNotCode},
        {"response_type twice", "&response_type=code&response_type=code&state=xyz", kOAuth2ErrorInvalidRequest,
         kOAuth2ParameterRepeated},
        {"state twice", "&response_type=code&state=xyz&state=abc", kOAuth2ErrorInvalidRequest, kOAuth2ParameterRepeated},
        {"challenge without method (plain)", "&response_type=code&state=xyz&code_challenge=" + std::string(kChallenge),
         kOAuth2ErrorInvalidRequest, kOAuth2ChallengeMethodNotS256},
        {"method plain",
         "&response_type=code&state=xyz&code_challenge_method=plain&code_challenge=" + std::string(kChallenge),
         kOAuth2ErrorInvalidRequest, kOAuth2ChallengeMethodNotS256},
        {"method in small letters",
         "&response_type=code&state=xyz&code_challenge_method=s256&code_challenge=" + std::string(kChallenge),
         kOAuth2ErrorInvalidRequest, kOAuth2ChallengeMethodNotS256},
        {"challenge one character short", "&response_type=code&state=xyz" + s256 + "&code_challenge=" +
                                              std::string(kChallenge).substr(1),
         kOAuth2ErrorInvalidRequest, kOAuth2ChallengeMalformed},
        {"challenge padded", "&response_type=code&state=xyz" + s256 + "&code_challenge=" + kChallenge + "%3D",
         kOAuth2ErrorInvalidRequest, kOAuth2ChallengeMalformed},
        {"challenge a verifier", "&response_type=code&state=xyz" + s256 + "&code_challenge=" + std::string(64, 'a'),
         kOAuth2ErrorInvalidRequest, kOAuth2ChallengeMalformed},
        {"challenge twice", "&response_type=code&state=xyz" + s256 + "&code_challenge=" + kChallenge +
                                "&code_challenge=" + kChallenge,
         kOAuth2ErrorInvalidRequest, kOAuth2ParameterRepeated},
        {"method without challenge", "&response_type=code&state=xyz" + s256, kOAuth2ErrorInvalidRequest,
         kOAuth2MethodWithoutChallenge},
    };
    for (const auto& c : cases) {
        const auto a = Get("/qel/oauth2/auth?client_id=" + Id + "&redirect_uri=" + PercentEncode(kRedirect) + c.Query);
        ASSERT_EQ(a.Kind, Answer::Redirect) << c.Name << ": " << a.Code;
        EXPECT_EQ(a.Location, std::string(kRedirect) + "?error=" + std::string(c.Error) + "&error_description=" +
                                  PercentEncode(c.Description) + "&state=xyz")
            << c.Name;
        EXPECT_EQ(a.Location.find(Id), std::string::npos) << c.Name;
    }
    EXPECT_EQ(S.Requests().GetCount(), 0) << "no grant for a refused request";
}

TEST_F(OAuth2Server, ARefusalCarriesStateOnlyWhenTheRequestHadOne)
{
    const std::string base = "/qel/oauth2/auth?client_id=" + Id + "&response_type=token";
    EXPECT_EQ(Get(base).Location, std::string(kRedirect) + "?error=unsupported_response_type&error_description=" +
                                      PercentEncode(kOAuth2ResponseTypeNotCode));
    EXPECT_EQ(QueryValue(Get(base + "&state=").Location, "state"), "");
    EXPECT_NE(Get(base + "&state=").Location.find("&state="), std::string::npos);
    EXPECT_EQ(QueryValue(Get(base + "&state=a%26b").Location, "state"), "a&b");
    // Behind the registered query, as a code would be.
    std::string secret, id;
    ASSERT_TRUE(S.RegisterApp("tenant", "https://client.example/cb?tenant=7", secret, id));
    EXPECT_EQ(Get("/qel/oauth2/auth?client_id=" + id).Location,
              "https://client.example/cb?tenant=7&error=invalid_request&error_description=" +
                  PercentEncode(kOAuth2ResponseTypeMissing));
}

TEST_F(OAuth2Server, APublicClientMustSendAnS256Challenge)
{
    S.GetApp("app")->Public = true;
    const auto refused = Get("/qel/oauth2/auth?" + AuthorizeQuery());
    ASSERT_EQ(refused.Kind, Answer::Redirect);
    EXPECT_EQ(QueryValue(refused.Location, "error"), "invalid_request");
    EXPECT_EQ(QueryValue(refused.Location, "error_description"), kOAuth2ChallengeRequired);
    EXPECT_EQ(QueryValue(refused.Location, "state"), "xyz");
    EXPECT_EQ(QueryValue(Get("/qel/oauth2/auth?" + AuthorizeQuery() + "&code_challenge_method=plain&code_challenge=" +
                             kChallenge)
                             .Location,
                         "error_description"),
              kOAuth2ChallengeMethodNotS256);
    EXPECT_EQ(S.Requests().GetCount(), 0);
    const auto page =
        Get("/qel/oauth2/auth?" + AuthorizeQuery() + "&code_challenge_method=S256&code_challenge=" + kChallenge);
    EXPECT_EQ(page.Kind, Answer::Document);
    EXPECT_EQ(S.Requests().GetCount(), 1);
}

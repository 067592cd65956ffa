// Proof Key for Code Exchange (RFC 7636, S256): the verifier's form, the appendix B vector, and
// the token endpoint that gives a code asked with a challenge only for its verifier.
#include "qelHTTP_OAuth2_PKCE.h"

#include "OAuth2ServerFixture.h"

using namespace qel;
using namespace qel::test;

namespace {

// RFC 7636 appendix B.
constexpr const char* kVerifier = "dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk";
constexpr const char* kChallenge = "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM";

} // namespace

TEST(OAuth2PKCE, AppendixBVector)
{
    EXPECT_EQ(PKCEChallengeS256(kVerifier), kChallenge);
    EXPECT_TRUE(PKCEVerifierMatches(kVerifier, kChallenge));
    EXPECT_TRUE(IsPKCEChallengeS256(kChallenge));
}

TEST(OAuth2PKCE, VerifiersAre43To128UnreservedCharacters)
{
    const struct {
        std::string Verifier;
        bool Valid;
    } cases[] = {
        {std::string(43, 'a'), true},   {std::string(128, 'Z'), true},  {std::string(42, 'a'), false},
        {std::string(129, 'a'), false}, {std::string(43, '-') + "._~09AZaz", true},
        {std::string(42, 'a') + "+", false}, {std::string(42, 'a') + "/", false}, {std::string(42, 'a') + "=", false},
        {std::string(42, 'a') + " ", false}, {std::string(42, 'a') + "%", false}, {"", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(IsPKCEVerifier(c.Verifier), c.Valid) << c.Verifier;
        // A malformed verifier never matches, even its own hash.
        EXPECT_EQ(PKCEVerifierMatches(c.Verifier, PKCEChallengeS256(c.Verifier)), c.Valid) << c.Verifier;
    }
    EXPECT_FALSE(PKCEVerifierMatches(kVerifier, std::string(kChallenge).substr(1)));
    EXPECT_FALSE(PKCEVerifierMatches(std::string(kVerifier) + "x", kChallenge));
}

TEST_F(OAuth2Server, ACodeAskedWithAChallengeGoesOnlyWithItsVerifier)
{
    const std::string challenge = "&code_challenge_method=S256&code_challenge=" + std::string(kChallenge);
    const struct {
        const char* Name;
        std::string AuthorizeExtra; // added to the authorization request
        std::string TokenExtra;     // added to the token request
        std::string Error;          // empty: tokens issued
        std::string_view Description;
    } cases[] = {
        {"the verifier", challenge, "&code_verifier=" + std::string(kVerifier), "", {}},
        {"no challenge, no verifier", "", "", "", {}},
        {"no verifier", challenge, "", "invalid_request", kOAuth2VerifierMissing},
        {"another verifier", challenge, "&code_verifier=" + std::string(43, 'a'), "invalid_grant",
         kOAuth2VerifierMismatch},
        {"the verifier with one more character", challenge, "&code_verifier=" + std::string(kVerifier) + "A",
         "invalid_grant", kOAuth2VerifierMismatch},
        {"the challenge as verifier", challenge, "&code_verifier=" + std::string(kChallenge), "invalid_grant",
         kOAuth2VerifierMismatch},
        {"an empty verifier", challenge, "&code_verifier=", "invalid_grant", kOAuth2VerifierMismatch},
        {"the verifier twice", challenge,
         "&code_verifier=" + std::string(kVerifier) + "&code_verifier=" + std::string(kVerifier), "invalid_request",
         kOAuth2ParameterRepeated},
        {"a verifier for a code asked without challenge", "", "&code_verifier=" + std::string(kVerifier),
         "invalid_request", kOAuth2VerifierWithoutChallenge},
    };
    for (const auto& c : cases) {
        const std::string code = Code(AuthorizeQuery() + c.AuthorizeExtra);
        const auto a = Token(CodeBody(code) + c.TokenExtra);
        if (c.Error.empty()) {
            EXPECT_EQ(a.Get("token_type"), "Bearer") << c.Name << ": " << a.Text;
            continue;
        }
        EXPECT_EQ(a.Get("error"), c.Error) << c.Name;
        EXPECT_EQ(a.Get("error_description"), c.Description) << c.Name;
        EXPECT_FALSE(a.Has("access_token")) << c.Name;
    }
}

TEST_F(OAuth2Server, APublicClientExchangesAndRefreshesWithoutASecret)
{
    S.GetApp("app")->Public = true;
    const std::string code =
        Code(AuthorizeQuery() + "&code_challenge_method=S256&code_challenge=" + std::string(kChallenge));
    const std::string form = "grant_type=authorization_code&code=" + code + "&redirect_uri=" +
                             PercentEncode(kRedirect) + "&client_id=" + Id + "&code_verifier=" + kVerifier;
    const auto token = Token(form);
    ASSERT_EQ(token.Get("token_type"), "Bearer") << token.Text;
    EXPECT_TRUE(S.IsOAuth2TokenValid(nullptr, token.Get("access_token")));
    const auto renewed =
        Token("grant_type=refresh_token&refresh_token=" + token.Get("refresh_token") + "&client_id=" + Id);
    EXPECT_EQ(renewed.Get("token_type"), "Bearer") << renewed.Text;
    // It must still name itself, and a secret it sends must be its own.
    const auto other = Token("grant_type=refresh_token&refresh_token=" + token.Get("refresh_token") + "&client_id=x");
    EXPECT_EQ(other.Get("error_description"), kOAuth2ClientIdDiffers);
    const auto wrong = Token("grant_type=refresh_token&refresh_token=" + token.Get("refresh_token") + "&client_id=" +
                             Id + "&client_secret=guess");
    EXPECT_EQ(wrong.Get("error_description"), kOAuth2ClientSecretDiffers);
}

TEST_F(OAuth2Server, AConfidentialClientStillNeedsItsSecretWithPKCE)
{
    const std::string code =
        Code(AuthorizeQuery() + "&code_challenge_method=S256&code_challenge=" + std::string(kChallenge));
    const auto a = Token("grant_type=authorization_code&code=" + code + "&redirect_uri=" + PercentEncode(kRedirect) +
                         "&client_id=" + Id + "&code_verifier=" + kVerifier);
    EXPECT_EQ(a.Get("error_description"), kOAuth2ClientSecretDiffers);
}

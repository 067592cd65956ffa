// Client authentication at the token endpoint (RFC 6749 section 2.3.1): HTTP Basic with the
// form-encoded client_id and client_secret, or the form's fields, never both.
#include "OAuth2ServerFixture.h"

using namespace qel;
using namespace qel::test;

namespace {

struct ClientCase {
    const char* Name;
    Lines Head;       // header lines of the token request
    std::string Form; // after grant_type, code and redirect_uri
    std::string_view Description; // empty: tokens issued
};

} // namespace

TEST_F(OAuth2Server, TheTokenEndpointTakesBasicOrTheFormButNotBoth)
{
    // Characters that form encoding changes, so the Basic parts must be decoded.
    auto& app = *S.GetApp("app");
    app.ClientId = "my client:1";
    app.ClientSecret = "s+cr%t";
    const std::string id = "my+client%3A1", secret = "s%2Bcr%25t";
    const std::string form = "&client_id=" + id + "&client_secret=" + secret;
    const ClientCase cases[] = {
        {"Basic", {BasicLine(id, secret)}, "", {}},
        {"Basic, scheme in small letters", {"authorization: basic " + BasicLine(id, secret).substr(21)}, "", {}},
        {"Basic naming the same client in the form", {BasicLine(id, secret)}, "&client_id=" + id, {}},
        {"the form", {}, form, {}},
        {"another scheme beside the form", {"Authorization: Bearer abc"}, form, {}},
        {"Basic and the form's secret", {BasicLine(id, secret)}, form, kOAuth2CredentialsTwice},
        {"Basic and only the form's secret", {BasicLine(id, secret)}, "&client_secret=" + secret,
         kOAuth2CredentialsTwice},
        {"Basic naming another client in the form", {BasicLine(id, secret)}, "&client_id=other", kOAuth2ClientIdsDiffer},
        {"Basic with another secret", {BasicLine(id, "guess")}, "", kOAuth2ClientSecretDiffers},
        {"Basic with another client", {BasicLine("other", secret)}, "", kOAuth2ClientIdDiffers},
        {"Basic not decoded from the form", {BasicLine("my client:1", "s+cr%t")}, "", kOAuth2ClientIdDiffers},
        {"Basic without a colon", {"Authorization: Basic " + platform::crypto::Base64Encode(platform::crypto::AsBytes(id))},
         "", kOAuth2BasicMalformed},
        {"Basic that is no Base64", {"Authorization: Basic not*base64"}, "", kOAuth2BasicMalformed},
        {"Basic twice", {BasicLine(id, secret), BasicLine(id, secret)}, "", kOAuth2AuthorizationRepeated},
        {"Basic inside another field", {"X-Note: " + BasicLine(id, secret)}, "", kOAuth2ClientIdDiffers},
        {"neither", {}, "", kOAuth2ClientIdDiffers},
        {"the form's secret twice", {}, form + "&client_secret=" + secret, kOAuth2ParameterRepeated},
    };
    for (const auto& c : cases) {
        const std::string code = Code("response_type=code&client_id=" + id + "&redirect_uri=" + PercentEncode(kRedirect));
        const auto a = Token("grant_type=authorization_code&code=" + code + "&redirect_uri=" + PercentEncode(kRedirect) +
                                 c.Form,
                             c.Head);
        if (c.Description.empty()) {
            EXPECT_EQ(a.Get("token_type"), "Bearer") << c.Name << ": " << a.Text;
            continue;
        }
        EXPECT_EQ(a.Get("error"), "invalid_request") << c.Name;
        EXPECT_EQ(a.Get("error_description"), c.Description) << c.Name;
    }
}

TEST_F(OAuth2Server, RefreshesAuthenticateTheClientByBasicToo)
{
    const auto token = Exchange();
    const std::string refresh = "grant_type=refresh_token&refresh_token=" + token.Get("refresh_token");
    EXPECT_EQ(Token(refresh, {BasicLine(Id, Secret)}).Get("token_type"), "Bearer");
    EXPECT_EQ(Token(refresh, {BasicLine(Id, "guess")}).Get("error_description"), kOAuth2ClientSecretDiffers);
    EXPECT_EQ(Token(refresh + "&client_secret=" + Secret, {BasicLine(Id, Secret)}).Get("error_description"),
              kOAuth2CredentialsTwice);
}

TEST_F(OAuth2Server, BasicIsReadFromTheLinesOfAnHTTP2Request)
{
    const std::string code = Code();
    const std::string body =
        "grant_type=authorization_code&code=" + code + "&redirect_uri=" + PercentEncode(kRedirect);
    const auto a = Send({":method=POST", ":path=/qel/oauth2/token?", ":authority=h",
                         "authorization=" + BasicLine(Id, Secret).substr(15), "", body});
    ASSERT_EQ(a.Kind, Answer::Document);
    EXPECT_NE(a.Content.find("\"token_type\":\"Bearer\""), std::string::npos) << a.Content;
}

#include "qelHTTP_OAuth2_TokenRequest.h"

#include "qelHTTP_OAuth2_Authorization.h"

#include "platform/core/TextMatch.h"
#include "platform/http/Authorization.h"
#include "platform/http/UrlCoding.h"

namespace qel {

using platform::core::SameText;

namespace {

constexpr std::string_view kAuthorization = "Authorization";

// The values of the head's Authorization fields. The first line is the request line, or
// ":method=" of an HTTP/2 request whose lines are "name=value".
std::vector<std::string_view> AuthorizationValues(const std::vector<std::string>& aHead)
{
    std::vector<std::string_view> values;
    const bool http2 = !aHead.empty() && aHead.front().starts_with(":method=");
    for (std::size_t i = http2 ? 0 : 1; i < aHead.size(); ++i) {
        const std::string_view line = aHead[i];
        const auto separator = line.find(http2 ? '=' : ':');
        if (separator != std::string_view::npos && SameText(line.substr(0, separator), kAuthorization))
            values.push_back(line.substr(separator + 1));
    }
    return values;
}

// Basic credentials, each part form-decoded (RFC 6749 section 2.3.1); false without Basic.
bool TakeBasic(std::string_view aValue, TqelOAuth2TokenRequest& aRequest)
{
    const auto credentials = platform::http::ParseAuthorization(aValue);
    if (!SameText(credentials.Scheme, "Basic"))
        return false;
    if (!credentials.Exists) {
        aRequest.Fault = kOAuth2BasicMalformed;
        return true;
    }
    aRequest.ClientId = platform::http::PercentDecode(credentials.Username, true);
    aRequest.ClientSecret = platform::http::PercentDecode(credentials.Password, true);
    aRequest.SecretGiven = true;
    return true;
}

// A client authenticating by Basic may still name itself in the form, but as the same client;
// it must not send a secret there as well (section 2.3).
std::string_view FormBesideBasic(const TqelOAuth2TokenRequest& aRequest)
{
    if (FindOAuthParam(aRequest.Params, "client_secret"))
        return kOAuth2CredentialsTwice;
    const std::string* id = FindOAuthParam(aRequest.Params, "client_id");
    return id && *id != aRequest.ClientId ? kOAuth2ClientIdsDiffer : std::string_view();
}

void TakeForm(TqelOAuth2TokenRequest& aRequest)
{
    aRequest.ClientId = OAuthParam(aRequest.Params, "client_id");
    const std::string* secret = FindOAuthParam(aRequest.Params, "client_secret");
    aRequest.SecretGiven = secret != nullptr;
    aRequest.ClientSecret = secret ? *secret : std::string();
}

} // namespace

TqelOAuth2TokenRequest ReadOAuth2TokenRequest(const std::vector<std::string>& aLines)
{
    TqelOAuth2TokenRequest request;
    request.Params = ParseOAuthParams(OAuthRequestBody(aLines));
    const auto head = OAuthHeadLines(aLines);
    const auto authorization = AuthorizationValues(head); // views into head
    if (RepeatsOAuthParam(request.Params, {"grant_type", "code", "redirect_uri", "client_id", "client_secret",
                                           "code_verifier", "refresh_token", "scope"}))
        request.Fault = kOAuth2ParameterRepeated;
    else if (authorization.size() > 1)
        request.Fault = kOAuth2AuthorizationRepeated;
    else if (authorization.size() == 1 && TakeBasic(authorization.front(), request)) {
        if (request.Fault.empty())
            request.Fault = FormBesideBasic(request);
    } else
        TakeForm(request);
    return request;
}

} // namespace qel

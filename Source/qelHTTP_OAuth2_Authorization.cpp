#include "qelHTTP_OAuth2_Authorization.h"

#include "qelHTTP_OAuth2_PKCE.h"

namespace qel {

namespace {

constexpr std::string_view kCode = "code";

TqelOAuth2Refusal InvalidRequest(std::string_view aDescription)
{
    return {kOAuth2ErrorInvalidRequest, aDescription};
}

// RFC 7636 sections 4.3 and 4.4.1: "plain", also as the default of a missing method, would send
// the secret itself through the browser; only S256 is taken.
TqelOAuth2Refusal ChallengeRefusal(const TqelHTTPOAuthApp& aApp, const TqelOAuthParams& aParams)
{
    const std::string* challenge = FindOAuthParam(aParams, "code_challenge");
    const std::string* method = FindOAuthParam(aParams, "code_challenge_method");
    if (!challenge)
        return method ? InvalidRequest(kOAuth2MethodWithoutChallenge)
                      : aApp.Public ? InvalidRequest(kOAuth2ChallengeRequired) : TqelOAuth2Refusal{};
    if (!method || *method != kPKCEMethodS256)
        return InvalidRequest(kOAuth2ChallengeMethodNotS256);
    return IsPKCEChallengeS256(*challenge) ? TqelOAuth2Refusal{} : InvalidRequest(kOAuth2ChallengeMalformed);
}

} // namespace

bool OAuth2RedirectTrusted(const TqelHTTPOAuthApp* aApp, const TqelOAuthParams& aParams)
{
    if (!aApp || RepeatsOAuthParam(aParams, {"client_id", "redirect_uri"}))
        return false;
    const std::string redirect = OAuthParam(aParams, "redirect_uri");
    return redirect.empty() || redirect == aApp->RedirectURI;
}

TqelOAuth2Refusal OAuth2AuthorizationRefusal(const TqelHTTPOAuthApp& aApp, const TqelOAuthParams& aParams)
{
    if (RepeatsOAuthParam(aParams, {"response_type", "scope", "state", "code_challenge", "code_challenge_method"}))
        return InvalidRequest(kOAuth2ParameterRepeated);
    const std::string* responseType = FindOAuthParam(aParams, "response_type");
    if (!responseType)
        return InvalidRequest(kOAuth2ResponseTypeMissing);
    if (*responseType != kCode)
        return {kOAuth2ErrorUnsupportedResponseType, kOAuth2ResponseTypeNotCode};
    return ChallengeRefusal(aApp, aParams);
}

std::string OAuth2RefusalLocation(std::string_view aRedirectURI, const TqelOAuth2Refusal& aRefusal,
                                  const TqelOAuthParams& aParams)
{
    const std::string location =
        AddOAuthQuery(aRedirectURI, {{"error", aRefusal.Error}, {"error_description", aRefusal.Description}});
    const std::string* state = FindOAuthParam(aParams, "state");
    return state ? AddOAuthQuery(location, {{"state", *state}}) : location;
}

} // namespace qel

#pragma once
// What the authorization endpoint checks of a request before it shows the sign-in page
// (RFC 6749 sections 3.1 and 4.1.1, RFC 7636 section 4.3).
#include "qelHTTP_OAuth_Server.h"

#include <string>
#include <string_view>

namespace qel {

// Error codes (RFC 6749 sections 4.1.2.1 and 5.2).
inline constexpr std::string_view kOAuth2ErrorInvalidRequest = "invalid_request";
inline constexpr std::string_view kOAuth2ErrorInvalidGrant = "invalid_grant";
inline constexpr std::string_view kOAuth2ErrorUnsupportedResponseType = "unsupported_response_type";

// Why an authorization request is refused; none repeats anything of the request or of the
// application's registration.
inline constexpr std::string_view kOAuth2ParameterRepeated = "A parameter is given more than once";
inline constexpr std::string_view kOAuth2ResponseTypeMissing = "response_type is missing";
inline constexpr std::string_view kOAuth2ResponseTypeNotCode = "Only response_type code is supported";
inline constexpr std::string_view kOAuth2ChallengeMethodNotS256 = "code_challenge_method must be S256";
inline constexpr std::string_view kOAuth2ChallengeMalformed = "code_challenge is not the Base64url of a SHA-256 hash";
inline constexpr std::string_view kOAuth2MethodWithoutChallenge = "code_challenge_method without code_challenge";
inline constexpr std::string_view kOAuth2ChallengeRequired = "This client must send a code_challenge (PKCE, S256)";

// A refusal the client hears at its redirect address (RFC 6749 section 4.1.2.1).
struct TqelOAuth2Refusal {
    std::string_view Error; // empty: not refused
    std::string_view Description;

    bool Refused() const { return !Error.empty(); }
};

// Whether a redirect may go to aApp's registered address at all: the application is known,
// client_id and redirect_uri come once at most, and redirect_uri is absent, empty or the
// registered address exactly (section 3.1.2.3). Otherwise only the browser can be told.
bool OAuth2RedirectTrusted(const TqelHTTPOAuthApp* aApp, const TqelOAuthParams& aParams);

// For a request whose redirect is trusted: the first reason to refuse it, or none. A parameter
// given twice; response_type missing or not "code"; a code_challenge that is not S256; none
// from a public client.
TqelOAuth2Refusal OAuth2AuthorizationRefusal(const TqelHTTPOAuthApp& aApp, const TqelOAuthParams& aParams);

// aRedirectURI carrying the refusal: error, error_description, and state when the request had one.
std::string OAuth2RefusalLocation(std::string_view aRedirectURI, const TqelOAuth2Refusal& aRefusal,
                                  const TqelOAuthParams& aParams);

} // namespace qel

#pragma once
// A token request as the token endpoint reads it: its form parameters and the client's
// credentials, from HTTP Basic or from the form (RFC 6749 sections 2.3.1 and 3.2).
#include "qelHTTP_OAuth_Server.h"

#include <string>
#include <string_view>
#include <vector>

namespace qel {

// Why a token request cannot be served (besides a parameter given twice); none repeats what the
// request holds.
inline constexpr std::string_view kOAuth2AuthorizationRepeated = "Authorization is given more than once";
inline constexpr std::string_view kOAuth2BasicMalformed = "Authorization Basic does not hold client_id:client_secret";
inline constexpr std::string_view kOAuth2CredentialsTwice =
    "Client credentials are given both in Authorization and in the form";
inline constexpr std::string_view kOAuth2ClientIdsDiffer = "client_id of the form differs from Authorization";

struct TqelOAuth2TokenRequest {
    TqelOAuthParams Params;
    std::string ClientId;
    std::string ClientSecret;
    bool SecretGiven = false; // in Authorization or as client_secret
    std::string_view Fault;   // why it cannot be served; empty when it can
};

// aLines: the head's lines ("Name: value", or "name=value" of an HTTP/2 request), an empty line,
// then the body's lines. Basic's user and password are the client_id and client_secret,
// form-encoded (section 2.3.1); any other Authorization scheme is not the client's credential.
TqelOAuth2TokenRequest ReadOAuth2TokenRequest(const std::vector<std::string>& aLines);

} // namespace qel

#pragma once
// The Authorization request field: its scheme, and Basic credentials when they are there.
#include <string>
#include <string_view>

namespace qel::platform::http {

struct Credentials {
    std::string Scheme; // as sent, e.g. "Basic" or "Bearer"; empty without the field
    std::string Params; // what follows the scheme, e.g. a Bearer token
    bool Exists = false; // well-formed Basic credentials were found
    std::string Username;
    std::string Password;
};

// credentials = auth-scheme [ 1*SP ( token68 / #auth-param ) ] (RFC 7235 section 2.1); for
// "Basic" the parameter is Base64 of user-id ":" password, split at the first colon
// (RFC 7617 section 2). Malformed Basic text leaves Exists false.
Credentials ParseAuthorization(std::string_view value);

} // namespace qel::platform::http

#pragma once
// The time claims of a JSON Web Token (RFC 7519 section 4.1.4 to 4.1.6).
#include "qelHTTP_JWT_Classes.h"

#include <cstdint>
#include <string>

namespace qel {

inline constexpr std::string_view kJWTInvalidIat = "Invalid iat value. ";
inline constexpr std::string_view kJWTInvalidNbf = "Invalid nbf value. ";
inline constexpr std::string_view kJWTInvalidExp = "Invalid exp value. ";

// The error texts of every enabled claim that fails at aNow (seconds since 1970-01-01 UTC), in
// the order iat, nbf, exp; empty when all pass. A claim that is absent passes; one that is not
// a finite JSON number fails. "iat" and "nbf" fail when aNow is earlier, "exp" when aNow is not earlier.
std::string CheckJWTClaims(const TqelJSON& aPayload, const TqelHTTP_JWT_Validations_Options& aValidations,
                           std::int64_t aNow);

// Seconds since 1970-01-01 UTC by the system clock.
std::int64_t JWTNow();

} // namespace qel

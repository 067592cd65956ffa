#pragma once
// The HMAC signature engine of HS256, HS384 and HS512 (RFC 7518 section 3.2).
#include "qelHTTP_JWT_Classes.h"

namespace qel {

inline constexpr std::string_view kJWTInvalidHMACAlgorithm = "Invalid JWT [HMAC] Algorithm";

class TqelHTTP_JWT_HMAC : public TqelHTTP_JWT_Signature_Base {
public:
    // aKey is the shared secret; its bytes key the HMAC. The MAC is compared with the signature
    // in constant time.
    bool Verify(TwsJWTAlgorithm aAlgorithm, std::string_view aSigningInput, std::span<const std::uint8_t> aSignature,
                std::string_view aKey) override;
};

} // namespace qel

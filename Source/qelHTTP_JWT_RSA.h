#pragma once
// The RSA signature engine of RS256, RS384 and RS512: RSASSA-PKCS1-v1_5 (RFC 7518 section 3.3).
#include "qelHTTP_JWT_Classes.h"

namespace qel {

inline constexpr std::string_view kJWTInvalidRSAAlgorithm = "Invalid JWT [RSA] Algorithm";

class TqelHTTP_JWT_RSA : public TqelHTTP_JWT_PublicKey_Base {
public:
    // aKey is a PKCS #1 ("BEGIN RSA PUBLIC KEY") or SubjectPublicKeyInfo ("BEGIN PUBLIC KEY")
    // RSA key in PEM.
    bool Verify(TwsJWTAlgorithm aAlgorithm, std::string_view aSigningInput, std::span<const std::uint8_t> aSignature,
                std::string_view aKey) override;
};

} // namespace qel

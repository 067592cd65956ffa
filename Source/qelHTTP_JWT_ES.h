#pragma once
// The elliptic-curve signature engine of ES256 (P-256), ES384 (P-384) and ES512 (P-521):
// ECDSA with the signature as R and S one after the other (RFC 7518 section 3.4).
#include "qelHTTP_JWT_Classes.h"

namespace qel {

inline constexpr std::string_view kJWTInvalidESAlgorithm = "Invalid JWT [ES] Algorithm";

class TqelHTTP_JWT_ES : public TqelHTTP_JWT_PublicKey_Base {
public:
    // aKey is a SubjectPublicKeyInfo ("BEGIN PUBLIC KEY") key in PEM. A key on another curve
    // than the algorithm's, or a signature of another length than twice the curve's field
    // size, does not verify.
    bool Verify(TwsJWTAlgorithm aAlgorithm, std::string_view aSigningInput, std::span<const std::uint8_t> aSignature,
                std::string_view aKey) override;
};

} // namespace qel

#include "qelHTTP_JWT_ES.h"

#include "qelBase_Classes.h"

#include "platform/crypto/Digest.h"
#include "platform/crypto/PublicKeySignature.h"

namespace qel {

namespace {

struct CurveAndHash {
    platform::crypto::EcCurve Curve;
    platform::crypto::Sha2 Hash;
};

CurveAndHash CurveAndHashOf(TwsJWTAlgorithm aAlgorithm)
{
    using platform::crypto::EcCurve;
    using platform::crypto::Sha2;
    switch (aAlgorithm) {
    case jwtES256: return {EcCurve::P256, Sha2::Sha256};
    case jwtES384: return {EcCurve::P384, Sha2::Sha384};
    case jwtES512: return {EcCurve::P521, Sha2::Sha512};
    default: throw TqelWSException(std::string(kJWTInvalidESAlgorithm));
    }
}

} // namespace

bool TqelHTTP_JWT_ES::Verify(TwsJWTAlgorithm aAlgorithm, std::string_view aSigningInput,
                             std::span<const std::uint8_t> aSignature, std::string_view aKey)
{
    const auto [curve, hash] = CurveAndHashOf(aAlgorithm);
    const auto key = LoadKey(aKey, platform::crypto::PublicKeyType::Ec);
    return platform::crypto::VerifyEcdsaRaw(*key, curve, hash, platform::crypto::AsBytes(aSigningInput),
                                            aSignature);
}

} // namespace qel

#include "qelHTTP_JWT_RSA.h"

#include "qelBase_Classes.h"

#include "platform/crypto/Digest.h"
#include "platform/crypto/PublicKeySignature.h"

namespace qel {

namespace {

platform::crypto::Sha2 HashOf(TwsJWTAlgorithm aAlgorithm)
{
    switch (aAlgorithm) {
    case jwtRS256: return platform::crypto::Sha2::Sha256;
    case jwtRS384: return platform::crypto::Sha2::Sha384;
    case jwtRS512: return platform::crypto::Sha2::Sha512;
    default: throw TqelWSException(std::string(kJWTInvalidRSAAlgorithm));
    }
}

} // namespace

bool TqelHTTP_JWT_RSA::Verify(TwsJWTAlgorithm aAlgorithm, std::string_view aSigningInput,
                              std::span<const std::uint8_t> aSignature, std::string_view aKey)
{
    const auto hash = HashOf(aAlgorithm);
    const auto key = LoadKey(aKey, platform::crypto::PublicKeyType::Rsa);
    return platform::crypto::VerifyRsaPkcs1(*key, hash, platform::crypto::AsBytes(aSigningInput), aSignature);
}

} // namespace qel

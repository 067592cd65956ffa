#include "qelHTTP_JWT_HMAC.h"

#include "qelBase_Classes.h"

#include "platform/crypto/ConstantTime.h"
#include "platform/crypto/Digest.h"
#include "platform/crypto/Hmac.h"

namespace qel {

namespace {

platform::crypto::Sha2 HashOf(TwsJWTAlgorithm aAlgorithm)
{
    switch (aAlgorithm) {
    case jwtHS256: return platform::crypto::Sha2::Sha256;
    case jwtHS384: return platform::crypto::Sha2::Sha384;
    case jwtHS512: return platform::crypto::Sha2::Sha512;
    default: throw TqelWSException(std::string(kJWTInvalidHMACAlgorithm));
    }
}

} // namespace

bool TqelHTTP_JWT_HMAC::Verify(TwsJWTAlgorithm aAlgorithm, std::string_view aSigningInput,
                               std::span<const std::uint8_t> aSignature, std::string_view aKey)
{
    using platform::crypto::AsBytes;
    const auto hash = HashOf(aAlgorithm);
    const auto mac = platform::crypto::HmacSha2(hash, AsBytes(aKey), AsBytes(aSigningInput));
    return platform::crypto::EqualConstantTime(mac, aSignature);
}

} // namespace qel

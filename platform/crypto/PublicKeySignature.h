#pragma once
// Verification of RSA and ECDSA signatures over a message (libcrypto's EVP_DigestVerify).
#include "platform/crypto/PublicKey.h"
#include "platform/crypto/Sha2.h"

#include <cstdint>
#include <span>

namespace qel::platform::crypto {

// RSASSA-PKCS1-v1_5 (RFC 8017 section 8.2.2) of the message's SHA-2 digest. False when the key
// is no RSA key or the signature does not verify. Throws CryptoError when libcrypto fails.
bool VerifyRsaPkcs1(const PublicKey& aKey, Sha2 aHash, std::span<const std::uint8_t> aMessage,
                    std::span<const std::uint8_t> aSignature);

// ECDSA of the message's SHA-2 digest, the signature being R and S as two big-endian integers
// of the curve's field size one after the other (RFC 7518 section 3.4). False when the key is
// not on aCurve, when the signature is not exactly twice the field size, or when it does not
// verify. Throws CryptoError when libcrypto fails.
bool VerifyEcdsaRaw(const PublicKey& aKey, EcCurve aCurve, Sha2 aHash, std::span<const std::uint8_t> aMessage,
                    std::span<const std::uint8_t> aSignature);

} // namespace qel::platform::crypto

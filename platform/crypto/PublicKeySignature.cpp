#include "platform/crypto/PublicKeySignature.h"

#include "platform/crypto/OpenSslError.h"

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include <memory>
#include <vector>

namespace qel::platform::crypto {

namespace {

struct MdCtxFree {
    void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};
struct EcdsaSigFree {
    void operator()(ECDSA_SIG* p) const { ECDSA_SIG_free(p); }
};

// EVP_DigestVerify over the message with the key's default padding (PKCS #1 v1.5 for RSA).
bool DigestVerify(const PublicKey& aKey, Sha2 aHash, std::span<const std::uint8_t> aMessage,
                  std::span<const std::uint8_t> aSignature)
{
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
    if (!ctx)
        throw CryptoError(OpenSslErrorText("EVP_MD_CTX_new failed"));
    if (EVP_DigestVerifyInit_ex(ctx.get(), nullptr, Sha2Name(aHash), nullptr, nullptr, aKey.Native(), nullptr) != 1)
        throw CryptoError(OpenSslErrorText("EVP_DigestVerifyInit_ex failed"));
    const int verdict = EVP_DigestVerify(ctx.get(), aSignature.data(), aSignature.size(), aMessage.data(),
                                         aMessage.size());
    // A signature that does not verify leaves reasons in the queue; the next TLS call on this
    // thread must not read them as its own.
    ERR_clear_error();
    return verdict == 1;
}

// R || S as the DER SEQUENCE of two INTEGERs that libcrypto verifies.
std::vector<std::uint8_t> RawToDer(std::span<const std::uint8_t> aRaw)
{
    const std::size_t half = aRaw.size() / 2;
    std::unique_ptr<ECDSA_SIG, EcdsaSigFree> sig(ECDSA_SIG_new());
    BIGNUM* r = BN_bin2bn(aRaw.data(), static_cast<int>(half), nullptr);
    BIGNUM* s = BN_bin2bn(aRaw.data() + half, static_cast<int>(half), nullptr);
    if (!sig || !r || !s || ECDSA_SIG_set0(sig.get(), r, s) != 1) {
        BN_free(r);
        BN_free(s);
        throw CryptoError(OpenSslErrorText("ECDSA_SIG_set0 failed"));
    }
    const int length = i2d_ECDSA_SIG(sig.get(), nullptr);
    if (length <= 0)
        throw CryptoError(OpenSslErrorText("i2d_ECDSA_SIG failed"));
    std::vector<std::uint8_t> der(static_cast<std::size_t>(length));
    unsigned char* out = der.data();
    if (i2d_ECDSA_SIG(sig.get(), &out) != length)
        throw CryptoError(OpenSslErrorText("i2d_ECDSA_SIG failed"));
    return der;
}

} // namespace

bool VerifyRsaPkcs1(const PublicKey& aKey, Sha2 aHash, std::span<const std::uint8_t> aMessage,
                    std::span<const std::uint8_t> aSignature)
{
    if (aKey.Type() != PublicKeyType::Rsa)
        return false;
    return DigestVerify(aKey, aHash, aMessage, aSignature);
}

bool VerifyEcdsaRaw(const PublicKey& aKey, EcCurve aCurve, Sha2 aHash, std::span<const std::uint8_t> aMessage,
                    std::span<const std::uint8_t> aSignature)
{
    const std::size_t field = EcFieldBytes(aCurve);
    if (aKey.Type() != PublicKeyType::Ec || aKey.Curve() != aCurve || field == 0 || aSignature.size() != 2 * field)
        return false;
    return DigestVerify(aKey, aHash, aMessage, RawToDer(aSignature));
}

} // namespace qel::platform::crypto

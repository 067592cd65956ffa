#pragma once
// A public key read from PEM text: RSA or elliptic curve, for signature verification.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include <openssl/types.h>

namespace qel::platform::crypto {

enum class PublicKeyType : std::uint8_t { Rsa, Ec, Other };

// The curves of RFC 7518 section 3.4.
enum class EcCurve : std::uint8_t { None, P256, P384, P521, Other };

// Bytes of one coordinate (and of R or S) on the curve: 32, 48, 66; 0 for None and Other.
std::size_t EcFieldBytes(EcCurve aCurve);

// Immutable once read, so one key may verify on several threads at once.
class PublicKey {
public:
    // A PKCS #1 RSA key when the text (after leading whitespace) begins with
    // "-----BEGIN RSA PUBLIC KEY-----", otherwise an X.509 SubjectPublicKeyInfo key
    // ("-----BEGIN PUBLIC KEY-----"). Nothing when the text holds no such key.
    static std::shared_ptr<const PublicKey> FromPem(std::string_view aPem);

    ~PublicKey();
    PublicKey(const PublicKey&) = delete;
    PublicKey& operator=(const PublicKey&) = delete;

    PublicKeyType Type() const { return FType; }
    EcCurve Curve() const { return FCurve; }
    // For the signature helpers; owned by this object.
    EVP_PKEY* Native() const { return FKey; }

private:
    explicit PublicKey(EVP_PKEY* aKey);

    EVP_PKEY* FKey;
    PublicKeyType FType;
    EcCurve FCurve;
};

} // namespace qel::platform::crypto

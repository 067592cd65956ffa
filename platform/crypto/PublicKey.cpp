#include "platform/crypto/PublicKey.h"

#include <openssl/core_names.h>
#include <openssl/decoder.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include <cstring>
#include <string>

namespace qel::platform::crypto {

namespace {

constexpr std::string_view kPkcs1Marker = "-----BEGIN RSA PUBLIC KEY-----";

std::string_view SkipLeadingSpace(std::string_view aText)
{
    const auto first = aText.find_first_not_of(" \t\r\n");
    return first == std::string_view::npos ? std::string_view{} : aText.substr(first);
}

// One PEM key of the given structure ("type-specific" is PKCS #1 for RSA); nullptr when none.
EVP_PKEY* DecodePem(std::string_view aPem, const char* aStructure, const char* aKeyType)
{
    EVP_PKEY* key = nullptr;
    OSSL_DECODER_CTX* ctx = OSSL_DECODER_CTX_new_for_pkey(&key, "PEM", aStructure, aKeyType,
                                                          OSSL_KEYMGMT_SELECT_PUBLIC_KEY, nullptr, nullptr);
    if (ctx == nullptr)
        return nullptr;
    auto data = reinterpret_cast<const unsigned char*>(aPem.data());
    std::size_t length = aPem.size();
    if (OSSL_DECODER_from_data(ctx, &data, &length) != 1) {
        EVP_PKEY_free(key);
        key = nullptr;
    }
    OSSL_DECODER_CTX_free(ctx);
    return key;
}

EcCurve CurveOf(EVP_PKEY* aKey)
{
    char name[64] = {};
    std::size_t length = 0;
    if (EVP_PKEY_get_utf8_string_param(aKey, OSSL_PKEY_PARAM_GROUP_NAME, name, sizeof name, &length) != 1)
        return EcCurve::Other;
    const std::string_view group(name, length);
    if (group == "prime256v1" || group == "P-256")
        return EcCurve::P256;
    if (group == "secp384r1" || group == "P-384")
        return EcCurve::P384;
    if (group == "secp521r1" || group == "P-521")
        return EcCurve::P521;
    return EcCurve::Other;
}

} // namespace

std::size_t EcFieldBytes(EcCurve aCurve)
{
    switch (aCurve) {
    case EcCurve::P256: return 32;
    case EcCurve::P384: return 48;
    case EcCurve::P521: return 66;
    default: return 0;
    }
}

std::shared_ptr<const PublicKey> PublicKey::FromPem(std::string_view aPem)
{
    const std::string_view pem = SkipLeadingSpace(aPem);
    EVP_PKEY* key = pem.starts_with(kPkcs1Marker) ? DecodePem(pem, "type-specific", "RSA")
                                                   : DecodePem(pem, "SubjectPublicKeyInfo", nullptr);
    // A text that is no key leaves decoder errors behind; they must not reach the next TLS call.
    ERR_clear_error();
    if (key == nullptr)
        return nullptr;
    return std::shared_ptr<const PublicKey>(new PublicKey(key));
}

PublicKey::PublicKey(EVP_PKEY* aKey) : FKey(aKey), FType(PublicKeyType::Other), FCurve(EcCurve::None)
{
    if (EVP_PKEY_is_a(aKey, "RSA")) {
        FType = PublicKeyType::Rsa;
    } else if (EVP_PKEY_is_a(aKey, "EC")) {
        FType = PublicKeyType::Ec;
        FCurve = CurveOf(aKey);
    }
}

PublicKey::~PublicKey()
{
    EVP_PKEY_free(FKey);
}

} // namespace qel::platform::crypto

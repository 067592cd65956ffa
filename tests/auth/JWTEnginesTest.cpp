#include "qelHTTP_JWT_ES.h"
#include "qelHTTP_JWT_HMAC.h"
#include "qelHTTP_JWT_RSA.h"

#include "qelBase_Classes.h"
#include "support/Rfc7515Examples.h"

#include "platform/crypto/Base64Url.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

using namespace qel;
namespace rfc = qel::test::rfc7515;

namespace {

std::string SigningInput(std::string_view aHeader)
{
    return std::string(aHeader) + "." + std::string(rfc::kPayload);
}

std::vector<std::uint8_t> Decoded(std::string_view aText)
{
    return platform::crypto::Base64UrlDecode(aText).value();
}

std::string HS256Key()
{
    const auto key = Decoded(rfc::kHS256KeyBase64Url);
    return {key.begin(), key.end()};
}

// The text an engine raised, or "" when it returned.
std::string Raised(const std::function<void()>& aCall)
{
    try {
        aCall();
    } catch (const TqelWSException& E) {
        return E.what();
    }
    return {};
}

} // namespace

TEST(JWTEngines, Rfc7515ExamplesVerify)
{
    TqelHTTP_JWT_HMAC hmac;
    TqelHTTP_JWT_RSA rsa;
    TqelHTTP_JWT_ES es;
    EXPECT_TRUE(hmac.Verify(jwtHS256, SigningInput(rfc::kHS256Header), Decoded(rfc::kHS256Signature), HS256Key()));
    EXPECT_TRUE(rsa.Verify(jwtRS256, SigningInput(rfc::kRS256Header), Decoded(rfc::kRS256Signature),
                           rfc::kRS256PublicKeyPkcs1));
    EXPECT_TRUE(rsa.Verify(jwtRS256, SigningInput(rfc::kRS256Header), Decoded(rfc::kRS256Signature),
                           rfc::kRS256PublicKeySpki));
    EXPECT_TRUE(es.Verify(jwtES256, SigningInput(rfc::kES256Header), Decoded(rfc::kES256Signature),
                          rfc::kES256PublicKey));
}

TEST(JWTEngines, WrongHashOrKeyDoesNotVerify)
{
    TqelHTTP_JWT_HMAC hmac;
    TqelHTTP_JWT_RSA rsa;
    TqelHTTP_JWT_ES es;
    const auto hsInput = SigningInput(rfc::kHS256Header);
    const auto hsSignature = Decoded(rfc::kHS256Signature);
    EXPECT_FALSE(hmac.Verify(jwtHS384, hsInput, hsSignature, HS256Key()));
    EXPECT_FALSE(hmac.Verify(jwtHS256, hsInput, hsSignature, HS256Key() + "x"));
    // A prefix of the MAC is not the MAC.
    EXPECT_FALSE(hmac.Verify(jwtHS256, hsInput, std::span(hsSignature).first(16), HS256Key()));
    EXPECT_FALSE(hmac.Verify(jwtHS256, hsInput, {}, HS256Key()));
    EXPECT_FALSE(rsa.Verify(jwtRS512, SigningInput(rfc::kRS256Header), Decoded(rfc::kRS256Signature),
                            rfc::kRS256PublicKeySpki));
    // ES384 needs a P-384 key: the P-256 example key does not verify it, whatever the signature.
    EXPECT_FALSE(es.Verify(jwtES384, SigningInput(rfc::kES256Header), Decoded(rfc::kES256Signature),
                           rfc::kES256PublicKey));
}

TEST(JWTEngines, AlgorithmOfAnotherKindRaisesItsEngineText)
{
    TqelHTTP_JWT_HMAC hmac;
    TqelHTTP_JWT_RSA rsa;
    TqelHTTP_JWT_ES es;
    const std::vector<std::uint8_t> sig(64, 1);
    const struct {
        TqelHTTP_JWT_Signature_Base& Engine;
        TwsJWTAlgorithm Algorithm;
        std::string Key;
        std::string_view Text;
    } cases[] = {
        {hmac, jwtRS256, "secret", kJWTInvalidHMACAlgorithm},
        {hmac, jwtES512, "secret", kJWTInvalidHMACAlgorithm},
        {hmac, jwtUnknown, "secret", kJWTInvalidHMACAlgorithm},
        {rsa, jwtHS256, std::string(rfc::kRS256PublicKeySpki), kJWTInvalidRSAAlgorithm},
        {rsa, jwtES256, std::string(rfc::kRS256PublicKeySpki), kJWTInvalidRSAAlgorithm},
        {es, jwtRS256, std::string(rfc::kES256PublicKey), kJWTInvalidESAlgorithm},
        {es, jwtHS512, std::string(rfc::kES256PublicKey), kJWTInvalidESAlgorithm},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Raised([&] { c.Engine.Verify(c.Algorithm, "a.b", sig, c.Key); }), c.Text) << c.Algorithm;
}

TEST(JWTEngines, UnreadableOrForeignKeyRaisesCannotLoad)
{
    TqelHTTP_JWT_RSA rsa;
    TqelHTTP_JWT_ES es;
    const std::vector<std::uint8_t> sig(64, 1);
    const struct {
        TqelHTTP_JWT_Signature_Base& Engine;
        TwsJWTAlgorithm Algorithm;
        std::string Key;
    } cases[] = {
        {rsa, jwtRS256, ""},
        {rsa, jwtRS256, "secret"},
        {rsa, jwtRS256, std::string(rfc::kES256PublicKey)}, // an EC key
        {es, jwtES256, ""},
        {es, jwtES256, "-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----\n"},
        {es, jwtES256, std::string(rfc::kRS256PublicKeySpki)}, // an RSA key
        {es, jwtES256, std::string(rfc::kRS256PublicKeyPkcs1)},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Raised([&] { c.Engine.Verify(c.Algorithm, "a.b", sig, c.Key); }), kJWTCannotLoadPublicKey)
            << c.Key;
}

TEST(JWTEngines, KeptKeyFollowsTheKeyText)
{
    TqelHTTP_JWT_RSA rsa;
    const auto input = SigningInput(rfc::kRS256Header);
    const auto signature = Decoded(rfc::kRS256Signature);
    EXPECT_TRUE(rsa.Verify(jwtRS256, input, signature, rfc::kRS256PublicKeySpki));
    // Another text is read anew, not answered from the kept key.
    EXPECT_THROW(rsa.Verify(jwtRS256, input, signature, "not a key"), TqelWSException);
    EXPECT_TRUE(rsa.Verify(jwtRS256, input, signature, rfc::kRS256PublicKeyPkcs1));
    EXPECT_TRUE(rsa.Verify(jwtRS256, input, signature, rfc::kRS256PublicKeyPkcs1));
}

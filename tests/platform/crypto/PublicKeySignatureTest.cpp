#include "platform/crypto/PublicKeySignature.h"
#include "platform/crypto/Base64Url.h"
#include "platform/crypto/Digest.h"

#include "support/Rfc7515Examples.h"

#include <gtest/gtest.h>

#include <openssl/err.h>

#include <string>

using namespace qel::platform::crypto;
namespace rfc = qel::test::rfc7515;

namespace {

std::string SigningInput(std::string_view header)
{
    return std::string(header) + "." + std::string(rfc::kPayload);
}

std::vector<std::uint8_t> Decoded(std::string_view text)
{
    return Base64UrlDecode(text).value();
}

std::shared_ptr<const PublicKey> Key(std::string_view pem)
{
    auto key = PublicKey::FromPem(pem);
    EXPECT_NE(key, nullptr);
    return key;
}

} // namespace

TEST(PublicKeySignature, Rfc7515RsaExampleVerifiesWithBothKeyForms)
{
    const auto input = SigningInput(rfc::kRS256Header);
    const auto signature = Decoded(rfc::kRS256Signature);
    for (auto pem : {rfc::kRS256PublicKeyPkcs1, rfc::kRS256PublicKeySpki})
        EXPECT_TRUE(VerifyRsaPkcs1(*Key(pem), Sha2::Sha256, AsBytes(input), signature));
}

TEST(PublicKeySignature, RsaRefusesChangedInputsWithoutLeavingErrors)
{
    const auto rsa = Key(rfc::kRS256PublicKeySpki);
    const auto ec = Key(rfc::kES256PublicKey);
    const auto input = SigningInput(rfc::kRS256Header);
    const auto signature = Decoded(rfc::kRS256Signature);
    auto flipped = signature;
    flipped[100] ^= 0x01;
    auto changedInput = input;
    changedInput.back() = 'A';
    const std::vector<std::uint8_t> shortSignature(signature.begin(), signature.end() - 1);

    EXPECT_FALSE(VerifyRsaPkcs1(*rsa, Sha2::Sha256, AsBytes(input), flipped));
    EXPECT_FALSE(VerifyRsaPkcs1(*rsa, Sha2::Sha256, AsBytes(changedInput), signature));
    EXPECT_FALSE(VerifyRsaPkcs1(*rsa, Sha2::Sha384, AsBytes(input), signature));
    EXPECT_FALSE(VerifyRsaPkcs1(*rsa, Sha2::Sha256, AsBytes(input), shortSignature));
    EXPECT_FALSE(VerifyRsaPkcs1(*rsa, Sha2::Sha256, AsBytes(input), {}));
    EXPECT_FALSE(VerifyRsaPkcs1(*ec, Sha2::Sha256, AsBytes(input), signature));
    EXPECT_EQ(ERR_peek_error(), 0u);
}

TEST(PublicKeySignature, Rfc7515EcdsaExampleVerifies)
{
    const auto input = SigningInput(rfc::kES256Header);
    EXPECT_TRUE(VerifyEcdsaRaw(*Key(rfc::kES256PublicKey), EcCurve::P256, Sha2::Sha256, AsBytes(input),
                               Decoded(rfc::kES256Signature)));
}

TEST(PublicKeySignature, EcdsaRefusesWrongCurveLengthKeyAndContent)
{
    const auto ec = Key(rfc::kES256PublicKey);
    const auto rsa = Key(rfc::kRS256PublicKeySpki);
    const auto input = SigningInput(rfc::kES256Header);
    const auto signature = Decoded(rfc::kES256Signature);
    ASSERT_EQ(signature.size(), 64u);

    auto flippedS = signature;
    flippedS[63] ^= 0x01;
    auto longer = signature;
    longer.insert(longer.begin() + 32, 0); // R padded to 33 bytes: not the curve's size
    longer.insert(longer.begin(), 0);
    const std::vector<std::uint8_t> zeros(64, 0);
    // The DER form that libcrypto takes natively is not accepted here.
    const std::vector<std::uint8_t> der = {0x30, 0x06, 0x02, 0x01, 0x01, 0x02, 0x01, 0x01};

    EXPECT_FALSE(VerifyEcdsaRaw(*ec, EcCurve::P256, Sha2::Sha256, AsBytes(input), flippedS));
    EXPECT_FALSE(VerifyEcdsaRaw(*ec, EcCurve::P256, Sha2::Sha384, AsBytes(input), signature));
    EXPECT_FALSE(VerifyEcdsaRaw(*ec, EcCurve::P384, Sha2::Sha256, AsBytes(input), signature));
    EXPECT_FALSE(VerifyEcdsaRaw(*ec, EcCurve::None, Sha2::Sha256, AsBytes(input), signature));
    EXPECT_FALSE(VerifyEcdsaRaw(*ec, EcCurve::P256, Sha2::Sha256, AsBytes(input), longer));
    EXPECT_FALSE(VerifyEcdsaRaw(*ec, EcCurve::P256, Sha2::Sha256, AsBytes(input), zeros));
    EXPECT_FALSE(VerifyEcdsaRaw(*ec, EcCurve::P256, Sha2::Sha256, AsBytes(input), der));
    EXPECT_FALSE(VerifyEcdsaRaw(*ec, EcCurve::P256, Sha2::Sha256, AsBytes(input), {}));
    EXPECT_FALSE(VerifyEcdsaRaw(*rsa, EcCurve::P256, Sha2::Sha256, AsBytes(input), signature));
    EXPECT_EQ(ERR_peek_error(), 0u);
}

TEST(PublicKeySignature, EcdsaKeyMustBeOnTheNamedCurve)
{
    // The P-256 example's R and S widened with zeros to P-384's size: the length fits P-384 and
    // the integers still verify on P-256, so only the key's curve refuses it.
    const auto signature = Decoded(rfc::kES256Signature);
    const std::vector<std::uint8_t> pad(16, 0);
    std::vector<std::uint8_t> widened(pad);
    widened.insert(widened.end(), signature.begin(), signature.begin() + 32);
    widened.insert(widened.end(), pad.begin(), pad.end());
    widened.insert(widened.end(), signature.begin() + 32, signature.end());
    ASSERT_EQ(widened.size(), 96u);
    const auto input = SigningInput(rfc::kES256Header);
    EXPECT_FALSE(VerifyEcdsaRaw(*Key(rfc::kES256PublicKey), EcCurve::P384, Sha2::Sha256, AsBytes(input), widened));
}

#include "platform/crypto/PublicKey.h"

#include "support/Rfc7515Examples.h"

#include <gtest/gtest.h>

#include <openssl/err.h>

#include <string>

using namespace qel::platform::crypto;
namespace rfc = qel::test::rfc7515;

TEST(PublicKey, ReadsPkcs1AndSubjectPublicKeyInfo)
{
    const auto pkcs1 = PublicKey::FromPem(rfc::kRS256PublicKeyPkcs1);
    ASSERT_NE(pkcs1, nullptr);
    EXPECT_EQ(pkcs1->Type(), PublicKeyType::Rsa);
    EXPECT_EQ(pkcs1->Curve(), EcCurve::None);

    const auto spki = PublicKey::FromPem(rfc::kRS256PublicKeySpki);
    ASSERT_NE(spki, nullptr);
    EXPECT_EQ(spki->Type(), PublicKeyType::Rsa);

    const auto ec = PublicKey::FromPem(rfc::kES256PublicKey);
    ASSERT_NE(ec, nullptr);
    EXPECT_EQ(ec->Type(), PublicKeyType::Ec);
    EXPECT_EQ(ec->Curve(), EcCurve::P256);
}

TEST(PublicKey, ToleratesLeadingSpaceAndCarriageReturns)
{
    std::string crlf;
    for (char c : rfc::kRS256PublicKeyPkcs1) {
        if (c == '\n')
            crlf += '\r';
        crlf += c;
    }
    EXPECT_NE(PublicKey::FromPem("\r\n  " + crlf), nullptr);
    std::string noFinalBreak(rfc::kES256PublicKey);
    noFinalBreak.pop_back();
    EXPECT_NE(PublicKey::FromPem(noFinalBreak), nullptr);
}

TEST(PublicKey, UnreadableTextGivesNothingAndLeavesNoErrors)
{
    std::string damaged(rfc::kES256PublicKey);
    damaged[40] = damaged[40] == 'A' ? 'B' : 'A';
    std::string truncated(rfc::kRS256PublicKeySpki.substr(0, 120));
    // A PKCS #1 body under the SubjectPublicKeyInfo marker.
    std::string pkcs1AsSpki(rfc::kRS256PublicKeyPkcs1);
    pkcs1AsSpki.replace(pkcs1AsSpki.find("RSA PUBLIC KEY"), 14, "PUBLIC KEY");
    pkcs1AsSpki.replace(pkcs1AsSpki.rfind("RSA PUBLIC KEY"), 14, "PUBLIC KEY");
    const std::string texts[] = {"", "not a key", damaged, truncated, pkcs1AsSpki,
                                 "-----BEGIN PUBLIC KEY-----\n-----END PUBLIC KEY-----\n",
                                 "-----BEGIN RSA PUBLIC KEY-----\nAAAA\n-----END RSA PUBLIC KEY-----\n"};
    for (const auto& text : texts) {
        EXPECT_EQ(PublicKey::FromPem(text), nullptr) << text;
        EXPECT_EQ(ERR_peek_error(), 0u) << text;
    }
}

TEST(PublicKey, FieldBytesPerCurve)
{
    EXPECT_EQ(EcFieldBytes(EcCurve::P256), 32u);
    EXPECT_EQ(EcFieldBytes(EcCurve::P384), 48u);
    EXPECT_EQ(EcFieldBytes(EcCurve::P521), 66u);
    EXPECT_EQ(EcFieldBytes(EcCurve::None), 0u);
    EXPECT_EQ(EcFieldBytes(EcCurve::Other), 0u);
}

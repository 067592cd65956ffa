// Tokens minted by Node's crypto module (tests/auth/mint_jwt.mjs), an implementation
// independent of the library, for all nine algorithms.
#include "qelHTTP_JWT_Server.h"

#include "JWTTestTokens.h"
#include "support/Shell.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace qel;
using namespace qel::test;

namespace {

struct Minted {
    std::string Alg;
    std::string Token, ExpiredToken, ExpiresNowToken, NotYetValidToken, WrongCurveToken;
    std::string Secret, WrongSecret;
    std::vector<std::string> PublicKeyPem, PublicKeyPemPkcs1, WrongPublicKeyPem, WrongCurvePublicKeyPem;
};

std::string Text(const TqelJSON& aObject, std::string_view aName)
{
    const auto member = aObject.Node(aName);
    if (!member)
        return {};
    // The script's values need no escapes; a backslash would mean the text is not as printed.
    EXPECT_EQ(member->RawValue().find('\\'), std::string::npos) << aName;
    return member->RawValue();
}

std::vector<std::string> Lines(const TqelJSON& aObject, std::string_view aName)
{
    std::vector<std::string> lines;
    const auto member = aObject.Node(aName);
    if (!member)
        return lines;
    const auto list = member->JSONObject();
    for (std::int32_t i = 0; i < list->Count(); ++i)
        lines.push_back(list->Item(i)->RawValue());
    return lines;
}

struct MintedSet {
    std::string NoneToken;
    std::vector<Minted> Tokens;
    std::string StrictSecret, CritToken, DuplicateClaimToken, DuplicateHeaderToken;
};

MintedSet RunMinter()
{
    const std::string out = ShellOutput(std::string(QEL_NODE) + " " + QEL_MINT_JWT_SCRIPT);
    TqelJSON json;
    MintedSet set;
    if (!json.Read(out))
        return set;
    set.NoneToken = Text(json, "noneToken");
    const auto tokens = json.Node("tokens")->JSONObject();
    for (std::int32_t i = 0; i < tokens->Count(); ++i) {
        const auto& t = *tokens->Item(i)->JSONObject();
        set.Tokens.push_back({Text(t, "alg"), Text(t, "token"), Text(t, "expiredToken"), Text(t, "expiresNowToken"),
                              Text(t, "notYetValidToken"),
                              Text(t, "wrongCurveToken"), Text(t, "secret"), Text(t, "wrongSecret"),
                              Lines(t, "publicKeyPem"), Lines(t, "publicKeyPemPkcs1"), Lines(t, "wrongPublicKeyPem"),
                              Lines(t, "wrongCurvePublicKeyPem")});
    }
    const auto& strict = *json.Node("strictTokens")->JSONObject();
    set.StrictSecret = Text(strict, "secret");
    set.CritToken = Text(strict, "critToken");
    set.DuplicateClaimToken = Text(strict, "duplicateClaimToken");
    set.DuplicateHeaderToken = Text(strict, "duplicateHeaderToken");
    return set;
}

class NodeMinted : public ::testing::Test {
protected:
    static void SetUpTestSuite() { Set = new MintedSet(RunMinter()); }
    static void TearDownTestSuite()
    {
        delete Set;
        Set = nullptr;
    }

    void SetUp() override { ASSERT_EQ(Set->Tokens.size(), 9u) << "the minting script did not run"; }

    // A validator configured with the token's own key.
    static void Configure(RecordingValidator& aR, const Minted& aMinted)
    {
        auto& algorithms = aR.Options().Algorithms;
        algorithms.HS.Secret = aMinted.Secret;
        algorithms.RS.PublicKey = aMinted.PublicKeyPem;
        algorithms.ES.PublicKey = aMinted.PublicKeyPem;
    }

    static inline MintedSet* Set = nullptr;
};

} // namespace

TEST_F(NodeMinted, EveryAlgorithmIsAccepted)
{
    std::vector<std::string> algs;
    for (const auto& m : Set->Tokens) {
        RecordingValidator r;
        Configure(r, m);
        EXPECT_TRUE(r.Check(m.Token)) << m.Alg << ": " << r.Error << r.Exception;
        EXPECT_NE(r.Header.find(m.Alg), std::string::npos);
        EXPECT_NE(r.Payload.find("\"name\":\"Zo\xC3\xAB\""), std::string::npos) << r.Payload;
        algs.push_back(m.Alg);
    }
    EXPECT_EQ(algs, (std::vector<std::string>{"HS256", "HS384", "HS512", "RS256", "RS384", "RS512", "ES256", "ES384",
                                              "ES512"}));
}

TEST_F(NodeMinted, RsaKeysAreReadInBothPemForms)
{
    for (const auto& m : Set->Tokens) {
        if (m.PublicKeyPemPkcs1.empty())
            continue;
        ASSERT_EQ(m.PublicKeyPemPkcs1.front(), "-----BEGIN RSA PUBLIC KEY-----");
        RecordingValidator r;
        r.Options().Algorithms.RS.PublicKey = m.PublicKeyPemPkcs1;
        EXPECT_TRUE(r.Check(m.Token)) << m.Alg << ": " << r.Error << r.Exception;
    }
}

TEST_F(NodeMinted, TamperedTokensAreInvalidSignatures)
{
    for (const auto& m : Set->Tokens) {
        RecordingValidator r;
        Configure(r, m);
        EXPECT_FALSE(r.Check(TamperPayload(m.Token))) << m.Alg;
        EXPECT_EQ(r.Error, kJWTInvalidSignature) << m.Alg << r.Exception;
        // A signature taken from another algorithm's token of the same kind.
        std::string swapped = m.Token;
        swapped.replace(swapped.rfind('.') + 1, std::string::npos,
                        m.ExpiredToken.substr(m.ExpiredToken.rfind('.') + 1));
        EXPECT_FALSE(r.Check(swapped)) << m.Alg;
        EXPECT_EQ(r.Error, kJWTInvalidSignature) << m.Alg << r.Exception;
    }
}

TEST_F(NodeMinted, ExpiredAndNotYetValidTokensAreRefusedWithTheirTexts)
{
    for (const auto& m : Set->Tokens) {
        RecordingValidator r;
        Configure(r, m);
        EXPECT_FALSE(r.Check(m.ExpiredToken)) << m.Alg;
        EXPECT_EQ(r.Error, kJWTInvalidExp) << m.Alg;
        EXPECT_FALSE(r.Check(m.ExpiresNowToken)) << m.Alg << ": the second of exp itself";
        EXPECT_EQ(r.Error, kJWTInvalidExp) << m.Alg;
        EXPECT_FALSE(r.Check(m.NotYetValidToken)) << m.Alg;
        EXPECT_EQ(r.Error, kJWTInvalidNbf) << m.Alg;
    }
}

TEST_F(NodeMinted, AlgNoneIsRefused)
{
    RecordingValidator r;
    Configure(r, Set->Tokens.front());
    EXPECT_FALSE(r.Check(Set->NoneToken));
    EXPECT_EQ(r.Exception, kJWTCannotBeValidated);
    // The same with a signature of the configured secret appended.
    const auto& hs = Set->Tokens.front();
    EXPECT_FALSE(r.Check(Set->NoneToken + hs.Token.substr(hs.Token.rfind('.') + 1)));
    EXPECT_EQ(r.Exception, kJWTCannotBeValidated);
}

TEST_F(NodeMinted, WrongKeysAreRefused)
{
    for (const auto& m : Set->Tokens) {
        RecordingValidator r;
        Configure(r, m);
        r.Options().Algorithms.HS.Secret = m.WrongSecret;
        r.Options().Algorithms.RS.PublicKey = m.WrongPublicKeyPem;
        r.Options().Algorithms.ES.PublicKey = m.WrongPublicKeyPem;
        EXPECT_FALSE(r.Check(m.Token)) << m.Alg;
        EXPECT_EQ(r.Error, kJWTInvalidSignature) << m.Alg << r.Exception;
    }
}

TEST_F(NodeMinted, EcdsaOnAnotherCurveIsRefused)
{
    int checked = 0;
    for (const auto& m : Set->Tokens) {
        if (m.WrongCurveToken.empty())
            continue;
        ++checked;
        // With the key that signed it: a valid ECDSA signature, but not on the algorithm's curve.
        RecordingValidator signer;
        signer.Options().Algorithms.ES.PublicKey = m.WrongCurvePublicKeyPem;
        EXPECT_FALSE(signer.Check(m.WrongCurveToken)) << m.Alg;
        EXPECT_EQ(signer.Error, kJWTInvalidSignature) << m.Alg << signer.Exception;
        // With the algorithm's own key.
        RecordingValidator own;
        Configure(own, m);
        EXPECT_FALSE(own.Check(m.WrongCurveToken)) << m.Alg;
        EXPECT_EQ(own.Error, kJWTInvalidSignature) << m.Alg << own.Exception;
    }
    EXPECT_EQ(checked, 3);
}

TEST_F(NodeMinted, KeysOfAnotherKindCannotBeLoaded)
{
    for (const auto& m : Set->Tokens) {
        if (m.Alg.starts_with("HS"))
            continue;
        // An RS token checked against an EC key and the other way round.
        const auto& other = m.Alg.starts_with("RS") ? Set->Tokens.back() : Set->Tokens[3];
        RecordingValidator r;
        r.Options().Algorithms.RS.PublicKey = other.PublicKeyPem;
        r.Options().Algorithms.ES.PublicKey = other.PublicKeyPem;
        EXPECT_FALSE(r.Check(m.Token)) << m.Alg;
        EXPECT_EQ(r.Exception, kJWTCannotLoadPublicKey) << m.Alg;
    }
}

TEST_F(NodeMinted, WellSignedTokensWithCritOrANameTwiceAreRefused)
{
    const struct {
        const char* Name;
        std::string Token;
        std::string_view Error;
    } cases[] = {
        {"crit", Set->CritToken, kJWTCriticalExtension},
        {"exp twice", Set->DuplicateClaimToken, kJWTPayloadDuplicate},
        {"typ twice", Set->DuplicateHeaderToken, kJWTHeaderDuplicate},
    };
    for (const auto& c : cases) {
        RecordingValidator r;
        r.Options().Algorithms.HS.Secret = Set->StrictSecret;
        ASSERT_FALSE(c.Token.empty()) << c.Name;
        EXPECT_FALSE(r.Check(c.Token)) << c.Name;
        EXPECT_EQ(r.Exception, c.Error) << c.Name;
    }
}

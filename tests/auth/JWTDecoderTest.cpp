#include "qelHTTP_JWT_Classes.h"

#include "JWTTestTokens.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace qel;
using qel::test::B64;

namespace {

const std::string kPayload = R"({"sub":"alice"})";
const std::string kSignature = "c2ln"; // "sig"

std::string Token(const std::string& aHeader, const std::string& aPayload = B64(kPayload),
                  const std::string& aSignature = kSignature)
{
    return B64(aHeader) + "." + aPayload + "." + aSignature;
}

struct DecodeCase {
    const char* Name;
    std::string Token;
    std::string_view Error; // empty: decoded
    TwsJWTAlgorithm Algorithm;
};

void PrintTo(const DecodeCase& c, std::ostream* os) { *os << c.Name; }

const std::vector<DecodeCase> kCases = {
    {"HS256", Token(R"({"alg":"HS256","typ":"JWT"})"), {}, jwtHS256},
    {"ES512WithBlanks", Token(R"( { "typ" : "JWT" , "alg" : "ES512" } )"), {}, jwtES512},
    {"EmptySignaturePart", Token(R"({"alg":"RS384"})", B64(kPayload), ""), {}, jwtRS384},
    {"EmptyPayloadObject", Token(R"({"alg":"HS512"})", B64("{}")), {}, jwtHS512},
    // Splitting.
    {"Empty", "", kJWTCannotBeSplitted, jwtUnknown},
    {"OnePart", B64(R"({"alg":"HS256"})"), kJWTCannotBeSplitted, jwtUnknown},
    {"TwoParts", B64(R"({"alg":"HS256"})") + "." + B64(kPayload), kJWTCannotBeSplitted, jwtUnknown},
    {"FourParts", Token(R"({"alg":"HS256"})") + ".x", kJWTCannotBeSplitted, jwtUnknown},
    {"OnlyDots", "...", kJWTCannotBeSplitted, jwtUnknown},
    // Base64url.
    {"HeaderWithPadding", B64(R"({"alg":"HS256"})") + "==." + B64(kPayload) + "." + kSignature, kJWTNotBase64Url,
     jwtUnknown},
    {"HeaderInBase64", "eyJhbGciOiJIUzI1NiJ9+." + B64(kPayload) + "." + kSignature, kJWTNotBase64Url, jwtUnknown},
    {"PayloadWithSpace", Token(R"({"alg":"HS256"})", "eyJz dWIiOiJhIn0"), kJWTNotBase64Url, jwtHS256},
    {"SignatureWithSlash", Token(R"({"alg":"HS256"})", B64(kPayload), "ab/c"), kJWTNotBase64Url, jwtHS256},
    {"SignatureLengthOneOver", Token(R"({"alg":"HS256"})", B64(kPayload), "abcde"), kJWTNotBase64Url, jwtHS256},
    // JSON.
    {"HeaderNotJSON", Token("HS256"), kJWTHeaderNotJSON, jwtUnknown},
    {"HeaderEmpty", Token(""), kJWTHeaderNotJSON, jwtUnknown},
    {"HeaderArray", Token(R"(["alg","HS256"])"), kJWTHeaderNotJSON, jwtUnknown},
    {"HeaderCut", Token(R"({"alg":"HS256")"), kJWTHeaderNotJSON, jwtUnknown},
    {"PayloadNotJSON", Token(R"({"alg":"HS256"})", B64("alice")), kJWTPayloadNotJSON, jwtHS256},
    {"PayloadArray", Token(R"({"alg":"HS256"})", B64("[1,2]")), kJWTPayloadNotJSON, jwtHS256},
    {"PayloadEmpty", Token(R"({"alg":"HS256"})", ""), kJWTPayloadNotJSON, jwtHS256},
    // Algorithms: exact names only.
    {"AlgNone", Token(R"({"alg":"none"})"), kJWTCannotBeValidated, jwtUnknown},
    {"AlgMissing", Token(R"({"typ":"JWT"})"), kJWTCannotBeValidated, jwtUnknown},
    {"AlgLowerCase", Token(R"({"alg":"hs256"})"), kJWTCannotBeValidated, jwtUnknown},
    {"AlgPS256", Token(R"({"alg":"PS256"})"), kJWTCannotBeValidated, jwtUnknown},
    {"AlgWithBlank", Token(R"({"alg":"HS256 "})"), kJWTCannotBeValidated, jwtUnknown},
    {"AlgEscaped", Token(R"({"alg":"HS\u0032\u0035\u0036"})"), kJWTCannotBeValidated, jwtUnknown},
    {"AlgNumber", Token(R"({"alg":256})"), kJWTCannotBeValidated, jwtUnknown},
    {"AlgObject", Token(R"({"alg":{"name":"HS256"}})"), kJWTCannotBeValidated, jwtUnknown},
    {"AlgNested", Token(R"({"x":{"alg":"HS256"}})"), kJWTCannotBeValidated, jwtUnknown},
    {"AlgNameEscaped", Token(R"({"\u0061lg":"HS256"})"), {}, jwtHS256},
    // Critical extensions (RFC 7515 section 4.1.11): none is understood, so "crit" never passes.
    {"CritNamingAnExtension", Token(R"({"alg":"HS256","crit":["exp"],"exp":1})"), kJWTCriticalExtension, jwtUnknown},
    {"CritNamingB64", Token(R"({"alg":"HS256","b64":false,"crit":["b64"]})"), kJWTCriticalExtension, jwtUnknown},
    {"CritEmpty", Token(R"({"alg":"HS256","crit":[]})"), kJWTCriticalExtension, jwtUnknown},
    {"CritNotAList", Token(R"({"alg":"HS256","crit":"exp"})"), kJWTCriticalExtension, jwtUnknown},
    {"CritNull", Token(R"({"alg":"HS256","crit":null})"), kJWTCriticalExtension, jwtUnknown},
    {"CritNameEscaped", Token(R"({"alg":"HS256","\u0063rit":["x"]})"), kJWTCriticalExtension, jwtUnknown},
    {"CritNestedIsNoHeaderParameter", Token(R"({"alg":"HS256","x":{"crit":["y"]}})"), {}, jwtHS256},
    {"CritInThePayloadIsAClaim", Token(R"({"alg":"HS256"})", B64(R"({"crit":["x"]})")), {}, jwtHS256},
    // A name given twice (RFC 7515 section 5.2, RFC 7519 section 4) is refused, not read first-wins.
    {"HeaderAlgTwice", Token(R"({"alg":"HS256","alg":"none"})"), kJWTHeaderDuplicate, jwtUnknown},
    {"HeaderAlgTwiceOnceEscaped", Token(R"({"alg":"HS256","\u0061lg":"RS256"})"), kJWTHeaderDuplicate, jwtUnknown},
    {"HeaderTypTwice", Token(R"({"typ":"JWT","alg":"HS256","typ":"JWT"})"), kJWTHeaderDuplicate, jwtUnknown},
    {"PayloadExpTwice", Token(R"({"alg":"HS256"})", B64(R"({"exp":1,"sub":"a","exp":9999999999})")),
     kJWTPayloadDuplicate, jwtHS256},
    {"PayloadSubTwiceOnceEscaped", Token(R"({"alg":"HS256"})", B64(R"({"sub":"alice","s\u0075b":"admin"})")),
     kJWTPayloadDuplicate, jwtHS256},
    {"NamesDifferingInCaseAreTwo", Token(R"({"alg":"HS256"})", B64(R"({"sub":"a","Sub":"b"})")), {}, jwtHS256},
    {"NestedNamesTwiceAreTheClaimsOwnBusiness", Token(R"({"alg":"HS256"})", B64(R"({"x":{"a":1,"a":2}})")), {},
     jwtHS256},
    {"OneNameInHeaderAndPayload", Token(R"({"alg":"HS256","sub":"h"})", B64(R"({"sub":"p"})")), {}, jwtHS256},
};

class JWTDecode : public ::testing::TestWithParam<DecodeCase> {};

} // namespace

TEST_P(JWTDecode, ErrorAndAlgorithm)
{
    const auto& c = GetParam();
    const TqelJWTDecoded decoded = DecodeJWT(c.Token);
    EXPECT_EQ(decoded.Error, c.Error);
    EXPECT_EQ(decoded.Algorithm, c.Algorithm);
    EXPECT_EQ(decoded.Ok(), c.Error.empty());
    if (decoded.Ok()) {
        EXPECT_FALSE(decoded.Header.empty());
        EXPECT_NE(decoded.PayloadJSON, nullptr);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, JWTDecode, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.Name); });

TEST(JWTDecodeParts, PartsPointIntoTheTokenAndDecode)
{
    const std::string header = R"({"alg":"HS256"})";
    const std::string token = Token(header);
    const TqelJWTDecoded decoded = DecodeJWT(token);
    ASSERT_TRUE(decoded.Ok());
    EXPECT_EQ(decoded.HeaderPart, B64(header));
    EXPECT_EQ(decoded.PayloadPart, B64(kPayload));
    EXPECT_EQ(decoded.SignaturePart, kSignature);
    EXPECT_EQ(decoded.SigningInput, B64(header) + "." + B64(kPayload));
    EXPECT_EQ(decoded.Header, header);
    EXPECT_EQ(decoded.Payload, kPayload);
    EXPECT_EQ(std::string(decoded.Signature.begin(), decoded.Signature.end()), "sig");
    EXPECT_EQ(decoded.SigningInput.data(), token.data());
}

TEST(JWTDecodeParts, LengthBoundComesBeforeAnyDecoding)
{
    // Longer than the bound: refused whatever it holds, even without dots.
    EXPECT_EQ(DecodeJWT(std::string(kJWTMaxLength + 1, 'A')).Error, kJWTTooLong);
    const std::string valid = Token(R"({"alg":"HS256"})");
    std::string padded = valid;
    padded.back() = 'A';
    padded += std::string(kJWTMaxLength + 1 - padded.size(), 'A');
    EXPECT_EQ(DecodeJWT(padded).Error, kJWTTooLong);
    // At the bound it is read as usual.
    EXPECT_EQ(DecodeJWT(std::string(kJWTMaxLength, 'A')).Error, kJWTCannotBeSplitted);
}

TEST(JWTAlgorithmNames, RoundTripAndKinds)
{
    const struct {
        const char* Name;
        TwsJWTAlgorithm Algorithm;
        TwsJWTAlgorithmKind Kind;
    } names[] = {{"HS256", jwtHS256, jwkHS}, {"HS384", jwtHS384, jwkHS}, {"HS512", jwtHS512, jwkHS},
                 {"RS256", jwtRS256, jwkRS}, {"RS384", jwtRS384, jwkRS}, {"RS512", jwtRS512, jwkRS},
                 {"ES256", jwtES256, jwkES}, {"ES384", jwtES384, jwkES}, {"ES512", jwtES512, jwkES}};
    for (const auto& n : names) {
        EXPECT_EQ(JWTAlgorithmFromName(n.Name), n.Algorithm) << n.Name;
        EXPECT_EQ(JWTAlgorithmName(n.Algorithm), n.Name);
        EXPECT_EQ(JWTAlgorithmKind(n.Algorithm), n.Kind) << n.Name;
    }
    EXPECT_EQ(JWTAlgorithmFromName(""), jwtUnknown);
    EXPECT_EQ(JWTAlgorithmName(jwtUnknown), "");
    EXPECT_EQ(JWTAlgorithmKind(jwtUnknown), jwkUnknown);
}

TEST(JWTPublicKeyLines, JoinedWithLineFeeds)
{
    EXPECT_EQ(JoinPublicKeyLines({}), "");
    EXPECT_EQ(JoinPublicKeyLines({"-----BEGIN PUBLIC KEY-----", "AAAA", "-----END PUBLIC KEY-----"}),
              "-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----\n");
}

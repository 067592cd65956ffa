#include "qelHTTP_JWT_Claims.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace qel;

namespace {

constexpr std::int64_t kNow = 1700000000;

struct ClaimCase {
    const char* Name;
    std::string Payload;
    std::string Errors;
    TqelHTTP_JWT_Validations_Options Validations{};
};

void PrintTo(const ClaimCase& c, std::ostream* os) { *os << c.Name; }

const std::string kIat(kJWTInvalidIat), kNbf(kJWTInvalidNbf), kExp(kJWTInvalidExp);

TqelHTTP_JWT_Validations_Options Without(bool TqelHTTP_JWT_Validations_Options::*aCheck)
{
    TqelHTTP_JWT_Validations_Options v;
    v.*aCheck = false;
    return v;
}

const std::vector<ClaimCase> kCases = {
    {"NoClaims", R"({"sub":"alice"})", ""},
    {"ExpOneHourAhead", R"({"exp":1700003600})", ""},
    {"ExpOneSecondAhead", R"({"exp":1700000001})", ""},
    // RFC 7519 section 4.1.4: now must lie before "exp".
    {"ExpNow", R"({"exp":1700000000})", kExp},
    {"ExpOneSecondPast", R"({"exp":1699999999})", kExp},
    {"ExpPastWithoutExpirationCheck", R"({"exp":1699999999})", "",
     Without(&TqelHTTP_JWT_Validations_Options::Expiration)},
    {"IatNow", R"({"iat":1700000000})", ""},
    {"IatOneSecondAhead", R"({"iat":1700000001})", kIat},
    {"IatAheadWithoutIssuedCheck", R"({"iat":1700000001})", "", Without(&TqelHTTP_JWT_Validations_Options::Issued)},
    {"NbfNow", R"({"nbf":1700000000})", ""},
    {"NbfAhead", R"({"nbf":1700003600})", kNbf},
    {"NbfAheadWithoutNotBeforeCheck", R"({"nbf":1700003600})", "",
     Without(&TqelHTTP_JWT_Validations_Options::NotBefore)},
    {"AllThreeFailInOrder", R"({"exp":1,"nbf":1800000000,"iat":1800000000})", kIat + kNbf + kExp},
    // NumericDate may carry a fraction or an exponent.
    {"ExpFractionJustAhead", R"({"exp":1700000000.5})", ""},
    {"ExpFractionJustPast", R"({"exp":1699999999.5})", kExp},
    {"ExpWithExponent", R"({"exp":1.7000001e9})", ""},
    {"ExpNowWithExponent", R"({"exp":1.7e9})", kExp},
    {"ExpWithPlusSign", R"({"exp":+1700003600})", ""},
    {"ExpNegative", R"({"exp":-1})", kExp},
    // Present but not a finite number: the claim fails.
    {"ExpAsString", R"({"exp":"1700003600"})", kExp},
    {"ExpTrue", R"({"exp":true})", kExp},
    {"ExpNull", R"({"exp":null})", kExp},
    {"ExpObject", R"({"exp":{}})", kExp},
    {"ExpArray", R"({"exp":[1700003600]})", kExp},
    {"ExpOverflowing", R"({"exp":1e999})", kExp},
    {"IatAsString", R"({"iat":"0"})", kIat},
    {"NbfAsString", R"({"nbf":"0"})", kNbf},
    {"WrongTypeIgnoredWhenCheckOff", R"({"exp":"soon"})", "", Without(&TqelHTTP_JWT_Validations_Options::Expiration)},
    // Only top-level members count.
    {"NestedExpIgnored", R"({"x":{"exp":1}})", ""},
    // Names are read with their escapes resolved, as any other reader would.
    {"ExpNameEscaped", R"({"\u0065xp":1699999999})", kExp},
    {"NbfNameEscaped", R"({"n\u0062f":1700003600})", kNbf},
};

class JWTClaims : public ::testing::TestWithParam<ClaimCase> {};

} // namespace

TEST_P(JWTClaims, ErrorTexts)
{
    const auto& c = GetParam();
    TqelJSON payload;
    ASSERT_TRUE(payload.Read(c.Payload));
    EXPECT_EQ(CheckJWTClaims(payload, c.Validations, kNow), c.Errors);
}

INSTANTIATE_TEST_SUITE_P(Cases, JWTClaims, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.Name); });

TEST(JWTClock, NowIsTheSystemClockInSeconds)
{
    const auto before = std::chrono::duration_cast<std::chrono::seconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    const auto now = JWTNow();
    EXPECT_GE(now, before);
    EXPECT_LE(now, before + 1);
}

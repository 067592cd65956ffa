#include "qelHTTP_JWT_Server.h"
#include "qelWebSocket_Server.h"

#include "JWTTestTokens.h"
#include "support/Rfc7515Examples.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

using namespace qel;
using namespace qel::test;
namespace rfc = qel::test::rfc7515;

namespace {

using RequestLines = std::vector<std::string>;

const std::string kSecret = "correct horse battery staple";

std::string Rfc7515Token(std::string_view aHeader, std::string_view aSignature)
{
    return std::string(aHeader) + "." + std::string(rfc::kPayload) + "." + std::string(aSignature);
}

std::vector<std::string> Lines(std::string_view aPem)
{
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < aPem.size()) {
        const auto end = aPem.find('\n', start);
        lines.emplace_back(aPem.substr(start, end - start));
        start = end == std::string_view::npos ? aPem.size() : end + 1;
    }
    return lines;
}

class JWTValidator : public ::testing::Test {
protected:
    JWTValidator()
    {
        R.Options().Algorithms.HS.Secret = kSecret;
        R.Options().Algorithms.RS.PublicKey = Lines(rfc::kRS256PublicKeyPkcs1);
        R.Options().Algorithms.ES.PublicKey = Lines(rfc::kES256PublicKey);
    }

    std::string Valid() { return MintHS(HS256Header(), ExpiringIn(3600), kSecret); }

    RecordingValidator R;
};

} // namespace

// ---- The documented edge cases ----

TEST_F(JWTValidator, HS256WithExpiryAheadIsValid)
{
    EXPECT_TRUE(R.Check(Valid()));
    EXPECT_EQ(R.Error, "");
    EXPECT_EQ(R.Events, (std::vector<std::string>{"BeforeValidateToken", "BeforeValidateSignature",
                                                  "AfterValidateToken"}));
}

TEST_F(JWTValidator, OneChangedPayloadCharacterIsAnInvalidSignature)
{
    EXPECT_FALSE(R.Check(TamperPayload(Valid())));
    EXPECT_EQ(R.Error, kJWTInvalidSignature);
}

TEST_F(JWTValidator, ExpiredOneSecondAgoFailsUnlessExpirationIsOff)
{
    const auto token = MintHS(HS256Header(), ExpiringIn(-1), kSecret);
    EXPECT_FALSE(R.Check(token));
    EXPECT_EQ(R.Error, kJWTInvalidExp);
    R.Options().Validations.Expiration = false;
    EXPECT_TRUE(R.Check(token));
    EXPECT_EQ(R.Error, "");
}

TEST_F(JWTValidator, AlgNoneIsRefusedAsUnvalidatable)
{
    const auto token = B64(R"({"alg":"none","typ":"JWT"})") + "." + B64(ExpiringIn(3600)) + ".";
    EXPECT_FALSE(R.Check(token));
    EXPECT_EQ(R.Exception, kJWTCannotBeValidated);
    EXPECT_EQ(R.Events, (std::vector<std::string>{"BeforeValidateToken", "Exception"}));
}

TEST_F(JWTValidator, HeaderLinesWithoutAuthorizationAreRefusedWithoutTokenCheck)
{
    EXPECT_FALSE(R.Validator.IsJWTTokenValid(nullptr, RequestLines{"GET /chat HTTP/1.1", "Host: example.com"}));
    EXPECT_EQ(R.Events, std::vector<std::string>{"BeforeRequest"});
}

TEST_F(JWTValidator, BeforeRequestCancelAcceptsARequestWithoutToken)
{
    R.Validator.SetOnJWTBeforeRequest([](auto*, TqelWSConnection*, const std::vector<std::string>&, bool& Cancel) {
        Cancel = true;
    });
    EXPECT_TRUE(R.Validator.IsJWTTokenValid(nullptr, RequestLines{"GET /chat HTTP/1.1", "Host: example.com"}));
    EXPECT_TRUE(R.Events.empty());
}

// ---- Every error text ----

namespace {

struct ErrorCase {
    const char* Name;
    std::function<void(TqelHTTP_JWT_Server_Options&)> Configure;
    std::function<std::string()> Token;
    std::string Error;     // seen by OnJWTAfterValidateToken
    std::string Exception; // raised to OnJWTException instead
};

void PrintTo(const ErrorCase& c, std::ostream* os) { *os << c.Name; }

void Nothing(TqelHTTP_JWT_Server_Options&) {}

std::string GoodHS() { return MintHS(HS256Header(), ExpiringIn(3600), kSecret); }

const std::vector<ErrorCase> kErrorCases = {
    {"InvalidSignature", Nothing, [] { return MintHS(HS256Header(), ExpiringIn(3600), "other"); },
     std::string(kJWTInvalidSignature), ""},
    {"HSSwitchedOff", [](auto& o) { o.Algorithms.HS.Enabled = false; }, GoodHS, std::string(kJWTHSNotSupported),
     ""},
    {"RSSwitchedOff", [](auto& o) { o.Algorithms.RS.Enabled = false; },
     [] { return Rfc7515Token(rfc::kRS256Header, rfc::kRS256Signature); }, std::string(kJWTRSNotSupported), ""},
    {"ESSwitchedOff", [](auto& o) { o.Algorithms.ES.Enabled = false; },
     [] { return Rfc7515Token(rfc::kES256Header, rfc::kES256Signature); }, std::string(kJWTESNotSupported), ""},
    {"EmptySecret", [](auto& o) { o.Algorithms.HS.Secret.clear(); },
     [] { return MintHS(HS256Header(), ExpiringIn(3600), ""); }, std::string(kJWTEmptySecret), ""},
    {"IatAhead", Nothing,
     [] { return MintHS(HS256Header(), R"({"iat":)" + std::to_string(JWTNow() + 3600) + "}", kSecret); },
     std::string(kJWTInvalidIat), ""},
    {"NbfAhead", Nothing,
     [] { return MintHS(HS256Header(), R"({"nbf":)" + std::to_string(JWTNow() + 3600) + "}", kSecret); },
     std::string(kJWTInvalidNbf), ""},
    {"ExpPast", Nothing, [] { return MintHS(HS256Header(), ExpiringIn(-60), kSecret); },
     std::string(kJWTInvalidExp), ""},
    {"ExpNotANumber", Nothing, [] { return MintHS(HS256Header(), R"({"exp":"tomorrow"})", kSecret); },
     std::string(kJWTInvalidExp), ""},
    {"ThreeClaimsCollected", Nothing,
     [] {
         const auto later = std::to_string(JWTNow() + 3600);
         return MintHS(HS256Header(), R"({"iat":)" + later + R"(,"nbf":)" + later + R"(,"exp":1})", kSecret);
     },
     std::string(kJWTInvalidIat) + std::string(kJWTInvalidNbf) + std::string(kJWTInvalidExp), ""},
    {"RfcRS256ExampleHasExpired", Nothing, [] { return Rfc7515Token(rfc::kRS256Header, rfc::kRS256Signature); },
     std::string(kJWTInvalidExp), ""},
    {"RfcES256ExampleHasExpired", Nothing, [] { return Rfc7515Token(rfc::kES256Header, rfc::kES256Signature); },
     std::string(kJWTInvalidExp), ""},
    // Raised.
    {"NotThreeParts", Nothing, [] { return std::string("abc.def"); }, "", std::string(kJWTCannotBeSplitted)},
    {"UnknownAlgorithm", Nothing, [] { return MintHS(R"({"alg":"HS1"})", ExpiringIn(3600), kSecret); }, "",
     std::string(kJWTCannotBeValidated)},
    {"TooLong", Nothing, [] { return GoodHS() + std::string(kJWTMaxLength, 'A'); }, "", std::string(kJWTTooLong)},
    {"NotBase64Url", Nothing, [] { return GoodHS() + "="; }, "", std::string(kJWTNotBase64Url)},
    {"HeaderNotJSON", Nothing, [] { return MintHS("alg=HS256", ExpiringIn(3600), kSecret); }, "",
     std::string(kJWTHeaderNotJSON)},
    {"PayloadNotJSON", Nothing, [] { return MintHS(HS256Header(), "exp=never", kSecret); }, "",
     std::string(kJWTPayloadNotJSON)},
    {"RSKeyUnreadable", [](auto& o) { o.Algorithms.RS.PublicKey = {"-----BEGIN PUBLIC KEY-----", "-----END PUBLIC KEY-----"}; },
     [] { return Rfc7515Token(rfc::kRS256Header, rfc::kRS256Signature); }, "", std::string(kJWTCannotLoadPublicKey)},
    {"ESKeyMissing", [](auto& o) { o.Algorithms.ES.PublicKey.clear(); },
     [] { return Rfc7515Token(rfc::kES256Header, rfc::kES256Signature); }, "", std::string(kJWTCannotLoadPublicKey)},
};

class JWTErrorTexts : public ::testing::TestWithParam<ErrorCase> {};

} // namespace

TEST_P(JWTErrorTexts, ReachTheEvents)
{
    const auto& c = GetParam();
    RecordingValidator r;
    r.Options().Algorithms.HS.Secret = kSecret;
    r.Options().Algorithms.RS.PublicKey = Lines(rfc::kRS256PublicKeySpki);
    r.Options().Algorithms.ES.PublicKey = Lines(rfc::kES256PublicKey);
    c.Configure(r.Options());
    EXPECT_FALSE(r.Check(c.Token()));
    EXPECT_EQ(r.Error, c.Error);
    EXPECT_EQ(r.Exception, c.Exception);
    const bool raised = !c.Exception.empty();
    EXPECT_EQ(r.Events.back(), raised ? "Exception" : "AfterValidateToken");
}

INSTANTIATE_TEST_SUITE_P(Cases, JWTErrorTexts, ::testing::ValuesIn(kErrorCases),
                         [](const auto& info) { return std::string(info.param.Name); });

// ---- Header lines ----

namespace {

struct HeaderCase {
    const char* Name;
    std::vector<std::string> Lines;
    std::string Token;
};

void PrintTo(const HeaderCase& c, std::ostream* os) { *os << c.Name; }

const std::vector<HeaderCase> kHeaderCases = {
    {"BearerHeader", {"GET / HTTP/1.1", "Authorization: Bearer abc.def.ghi"}, "abc.def.ghi"},
    {"LettersIgnoreCase", {"GET / HTTP/1.1", "AUTHORIZATION: bEARER abc.def.ghi"}, "abc.def.ghi"},
    {"ParameterForm", {"authorization=bearer abc.def.ghi"}, "abc.def.ghi"},
    {"ParameterFormAnySeparator", {"Authorization=Bearer+abc.def.ghi"}, "abc.def.ghi"},
    {"TrailingBlanksDropped", {"Authorization: Bearer abc.def.ghi \t "}, "abc.def.ghi"},
    {"FirstBearerLineWins", {"Authorization: Basic dTpw", "Authorization: Bearer one", "Authorization: Bearer two"},
     "one"},
    {"BasicOnly", {"GET / HTTP/1.1", "Authorization: Basic dTpw"}, ""},
    {"NoAuthorization", {"GET / HTTP/1.1", "Host: x"}, ""},
    {"BearerWithoutAuthorizationLine", {"X-Token: Bearer abc"}, ""},
    {"AuthorizationInsideAnotherField", {"GET / HTTP/1.1", "X-Foo: Authorization: Bearer abc.def.ghi"}, ""},
    {"EmptyToken", {"Authorization: Bearer"}, ""},
    {"OnlyBlanksAfterBearer", {"Authorization: Bearer    "}, ""},
    {"NoLines", {}, ""},
};

class JWTHeaderLines : public ::testing::TestWithParam<HeaderCase> {};

} // namespace

TEST_P(JWTHeaderLines, BearerToken)
{
    EXPECT_EQ(JWTBearerToken(GetParam().Lines), GetParam().Token);
}

INSTANTIATE_TEST_SUITE_P(Cases, JWTHeaderLines, ::testing::ValuesIn(kHeaderCases),
                         [](const auto& info) { return std::string(info.param.Name); });

TEST_F(JWTValidator, HeaderLinesCarryingAValidTokenAreAccepted)
{
    EXPECT_TRUE(R.Validator.IsJWTTokenValid(nullptr, RequestLines{"GET /chat HTTP/1.1", "Authorization: Bearer " + Valid()}));
    EXPECT_FALSE(R.Validator.IsJWTTokenValid(
        nullptr, RequestLines{"GET /chat HTTP/1.1", "Authorization: Bearer " + TamperPayload(Valid())}));
    EXPECT_TRUE(R.Validator.IsJWTTokenValid(nullptr, RequestLines{"authorization=bearer " + Valid()}));
}

TEST_F(JWTValidator, EmptyBearerTokenIsRefusedWithoutTokenCheck)
{
    EXPECT_FALSE(R.Validator.IsJWTTokenValid(nullptr, RequestLines{"Authorization: Bearer "}));
    EXPECT_EQ(R.Events, std::vector<std::string>{"BeforeRequest"});
}

// ---- Events ----

TEST_F(JWTValidator, BeforeValidateTokenCancelRefusesAValidToken)
{
    std::string seen;
    R.Validator.SetOnJWTBeforeValidateToken([&](auto*, TqelWSConnection*, const std::string& aToken, bool& Cancel) {
        seen = aToken;
        Cancel = true;
    });
    const auto token = Valid();
    EXPECT_FALSE(R.Check(token));
    EXPECT_EQ(seen, token);
    EXPECT_TRUE(R.Events.empty());
}

TEST_F(JWTValidator, BeforeValidateSignatureReplacesTheSecret)
{
    std::string header, payload, configured;
    R.Validator.SetOnJWTBeforeValidateSignature([&](auto*, TqelWSConnection*, const std::string& aHeader,
                                                    const std::string& aPayload, std::string& Secret) {
        header = aHeader;
        payload = aPayload;
        configured = Secret;
        Secret = "per-token secret";
    });
    const std::string claims = ExpiringIn(3600);
    EXPECT_TRUE(R.Check(MintHS(HS256Header(), claims, "per-token secret")));
    EXPECT_EQ(header, HS256Header());
    EXPECT_EQ(payload, claims);
    EXPECT_EQ(configured, kSecret);
    EXPECT_FALSE(R.Check(Valid()));
    EXPECT_EQ(R.Error, kJWTInvalidSignature);
}

TEST_F(JWTValidator, BeforeValidateSignatureSuppliesAPublicKey)
{
    R.Options().Algorithms.RS.PublicKey.clear();
    R.Options().Validations.Expiration = false;
    std::string configured = "unset";
    R.Validator.SetOnJWTBeforeValidateSignature(
        [&](auto*, TqelWSConnection*, const std::string&, const std::string&, std::string& Secret) {
            configured = Secret;
            Secret = std::string(rfc::kRS256PublicKeySpki);
        });
    EXPECT_TRUE(R.Check(Rfc7515Token(rfc::kRS256Header, rfc::kRS256Signature)));
    EXPECT_EQ(configured, "");
}

TEST_F(JWTValidator, AfterValidateTokenSeesAndChangesTheVerdict)
{
    struct Seen {
        std::string Token, Error;
        bool Valid = false;
    } seen;
    bool flip = true;
    R.Validator.SetOnJWTAfterValidateToken([&](auto*, TqelWSConnection*, const std::string& aToken,
                                               const std::string&, const std::string&, const std::string& aError,
                                               bool& Valid) {
        seen = {aToken, aError, Valid};
        if (flip)
            Valid = !Valid;
    });
    const auto good = Valid();
    const auto expired = MintHS(HS256Header(), ExpiringIn(-60), kSecret);
    EXPECT_FALSE(R.Check(good));
    EXPECT_TRUE(seen.Valid);
    EXPECT_EQ(seen.Token, good);
    EXPECT_TRUE(R.Check(expired));
    EXPECT_FALSE(seen.Valid);
    EXPECT_EQ(seen.Error, kJWTInvalidExp);
    flip = false;
    EXPECT_TRUE(R.Check(good));
    EXPECT_FALSE(R.Check(expired));
}

TEST_F(JWTValidator, ExceptionEventGetsRaisedErrorsAndTheConnection)
{
    TqelWSConnection* seen = nullptr;
    std::string text;
    R.Validator.SetOnJWTException([&](auto* Sender, TqelWSConnection* aConnection, std::exception_ptr E) {
        EXPECT_EQ(Sender, &R.Validator);
        seen = aConnection;
        text = ExceptionText(E);
    });
    auto* const connection = reinterpret_cast<TqelWSConnection*>(&text); // only passed through
    EXPECT_FALSE(R.Validator.IsJWTTokenValid(connection, std::string("no dots")));
    EXPECT_EQ(seen, connection);
    EXPECT_EQ(text, kJWTCannotBeSplitted);

    // Errors of the application's own handlers end there too.
    R.Validator.SetOnJWTAfterValidateToken([](auto*, TqelWSConnection*, const std::string&, const std::string&,
                                              const std::string&, const std::string&, bool& Valid) {
        Valid = true;
        throw std::runtime_error("handler failed");
    });
    EXPECT_FALSE(R.Check(MintHS(HS256Header(), ExpiringIn(-60), kSecret)));
    EXPECT_EQ(text, "handler failed");
    R.Validator.SetOnJWTBeforeRequest([](auto*, TqelWSConnection*, const std::vector<std::string>&, bool&) {
        throw std::runtime_error("request handler failed");
    });
    EXPECT_FALSE(R.Validator.IsJWTTokenValid(nullptr, RequestLines{"Authorization: Bearer " + Valid()}));
    EXPECT_EQ(text, "request handler failed");
}

TEST_F(JWTValidator, WithoutHandlersErrorsStillGiveFalse)
{
    TqelHTTPComponentServer_JWT plain;
    plain.JWTOptions().Algorithms.HS.Secret = kSecret;
    EXPECT_TRUE(plain.IsJWTTokenValid(nullptr, Valid()));
    EXPECT_FALSE(plain.IsJWTTokenValid(nullptr, std::string("no dots")));
    EXPECT_FALSE(plain.IsJWTTokenValid(nullptr, std::string(1 << 20, 'A')));
    EXPECT_FALSE(plain.IsJWTTokenValid(nullptr, RequestLines{}));
}

// ---- Validate: the signature only ----

TEST_F(JWTValidator, ValidateChecksOnlyTheSignatureWithoutEvents)
{
    std::string header, error = "stale", payload;
    const std::string claims = ExpiringIn(-60);
    EXPECT_TRUE(R.Validator.Validate(MintHS(HS256Header(), claims, kSecret), header, error, payload));
    EXPECT_EQ(header, HS256Header());
    EXPECT_EQ(payload, claims);
    EXPECT_EQ(error, "");
    EXPECT_FALSE(R.Validator.Validate(MintHS(HS256Header(), claims, "other"), header, error, payload));
    EXPECT_EQ(error, kJWTInvalidSignature);
    EXPECT_TRUE(R.Events.empty());
}

TEST_F(JWTValidator, ValidateRaisesForUnreadableTokens)
{
    std::string header, error, payload;
    try {
        R.Validator.Validate("a.b", header, error, payload);
        ADD_FAILURE() << "no exception";
    } catch (const TqelWSException& E) {
        EXPECT_EQ(std::string(E.what()), kJWTCannotBeSplitted);
    }
    EXPECT_THROW(R.Validator.Validate(B64(R"({"alg":"none"})") + "." + B64("{}") + ".", header, error, payload),
                 TqelWSException);
    EXPECT_TRUE(R.Events.empty());
}

TEST_F(JWTValidator, RfcExamplesValidateWithTheirKeys)
{
    std::string header, error, payload;
    const auto key = platform::crypto::Base64UrlDecode(rfc::kHS256KeyBase64Url).value();
    R.Options().Algorithms.HS.Secret.assign(key.begin(), key.end());
    EXPECT_TRUE(R.Validator.Validate(Rfc7515Token(rfc::kHS256Header, rfc::kHS256Signature), header, error, payload));
    EXPECT_EQ(header, "{\"typ\":\"JWT\",\r\n \"alg\":\"HS256\"}");
    EXPECT_TRUE(R.Validator.Validate(Rfc7515Token(rfc::kRS256Header, rfc::kRS256Signature), header, error, payload));
    EXPECT_TRUE(R.Validator.Validate(Rfc7515Token(rfc::kES256Header, rfc::kES256Signature), header, error, payload));
    EXPECT_EQ(payload, "{\"iss\":\"joe\",\r\n \"exp\":1300819380,\r\n \"http://example.com/is_root\":true}");
}

// ---- Use by a server ----

TEST(JWTServerUse, AServerHoldsTheValidatorAndAsksIt)
{
    TqelHTTPComponentServer_JWT validator;
    validator.JWTOptions().Algorithms.HS.Secret = kSecret;
    TqelWebSocketHTTPServer server;
    server.Authentication().JWT.JWT = &validator;
    const auto token = MintHS(HS256Header(), ExpiringIn(3600), kSecret);
    EXPECT_TRUE(server.Authentication().JWT.JWT->IsJWTTokenValid(nullptr, RequestLines{"Authorization: Bearer " + token}));
    EXPECT_TRUE(server.Authentication().JWT.JWT->IsJWTTokenValid(nullptr, token));
}

TEST(JWTServerUse, SetJWTOptionsCopiesTheValues)
{
    TqelHTTP_JWT_Server_Options options;
    options.Algorithms.HS.Secret = kSecret;
    options.Validations.Issued = false;
    TqelHTTPComponentServer_JWT validator;
    validator.SetJWTOptions(options);
    options.Algorithms.HS.Secret = "changed later";
    EXPECT_EQ(validator.JWTOptions().Algorithms.HS.Secret, kSecret);
    EXPECT_FALSE(validator.JWTOptions().Validations.Issued);
    // Defaults.
    const TqelHTTP_JWT_Server_Options defaults;
    EXPECT_TRUE(defaults.Algorithms.HS.Enabled && defaults.Algorithms.RS.Enabled && defaults.Algorithms.ES.Enabled);
    EXPECT_TRUE(defaults.Algorithms.HS.Secret.empty() && defaults.Algorithms.RS.PublicKey.empty() &&
                defaults.Algorithms.ES.PublicKey.empty());
    EXPECT_TRUE(defaults.Validations.Expiration && defaults.Validations.Issued && defaults.Validations.NotBefore);
}

TEST(JWTServerUse, ConnectionThreadsCheckTokensAtOnce)
{
    // One validator shared by several threads, each kind of engine created on first use
    // by whichever thread comes first; a bounded number of checks.
    TqelHTTPComponentServer_JWT validator;
    validator.JWTOptions().Algorithms.HS.Secret = kSecret;
    validator.JWTOptions().Algorithms.RS.PublicKey = Lines(rfc::kRS256PublicKeySpki);
    validator.JWTOptions().Algorithms.ES.PublicKey = Lines(rfc::kES256PublicKey);
    validator.JWTOptions().Validations.Expiration = false;
    const std::vector<std::string> tokens = {MintHS(HS256Header(), ExpiringIn(3600), kSecret),
                                             Rfc7515Token(rfc::kRS256Header, rfc::kRS256Signature),
                                             Rfc7515Token(rfc::kES256Header, rfc::kES256Signature)};
    const std::string tampered = TamperPayload(tokens[0]);
    std::atomic<int> accepted{0}, refused{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 30; ++i) {
                accepted += validator.IsJWTTokenValid(nullptr, tokens[static_cast<std::size_t>((t + i) % 3)]);
                refused += !validator.IsJWTTokenValid(nullptr, tampered);
            }
        });
    }
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(accepted.load(), 120);
    EXPECT_EQ(refused.load(), 120);
}

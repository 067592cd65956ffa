#include "qelHTTP_JWT_Server.h"

#include "qelHTTP_JWT_Claims.h"
#include "qelHTTP_JWT_ES.h"
#include "qelHTTP_JWT_HMAC.h"
#include "qelHTTP_JWT_RSA.h"

#include "platform/core/TextMatch.h"

namespace qel {

// ---------------------------------------------------------------------------------------
// Bearer tokens in request header lines

namespace {

constexpr std::string_view kBearerHeader = "Authorization: Bearer";
constexpr std::string_view kBearerParameter = "authorization=bearer";

// The line's text after the marker's length and one separator, counted from the line's start.
std::string TokenAfter(const std::string& aLine, std::size_t aMarkerLength)
{
    const std::size_t start = aMarkerLength + 1;
    if (aLine.size() <= start)
        return {};
    std::string token = aLine.substr(start);
    token.erase(token.find_last_not_of(" \t") + 1);
    return token;
}

} // namespace

// Only a line that is the Authorization field itself (or the parameter) carries a token, never
// another field whose value happens to hold "Authorization: Bearer ...".
std::string JWTBearerToken(const std::vector<std::string>& aHeaders)
{
    using platform::core::StartsText;
    for (const auto& line : aHeaders) {
        if (StartsText(line, kBearerHeader))
            return TokenAfter(line, kBearerHeader.size());
        if (StartsText(line, kBearerParameter))
            return TokenAfter(line, kBearerParameter.size());
    }
    return {};
}

// ---------------------------------------------------------------------------------------
// Component

TqelHTTPComponentServer_JWT::TqelHTTPComponentServer_JWT() = default;

TqelHTTPComponentServer_JWT::~TqelHTTPComponentServer_JWT()
{
    BeginDestroy();
}

bool TqelHTTPComponentServer_JWT::IsJWTTokenValid(TqelWSConnection* aConnection,
                                                  const std::vector<std::string>& aHeaders)
{
    std::string token;
    try {
        bool cancel = false;
        if (FOnJWTBeforeRequest)
            FOnJWTBeforeRequest(this, aConnection, aHeaders, cancel);
        if (cancel)
            return true;
        token = JWTBearerToken(aHeaders);
    } catch (...) {
        DoException(aConnection, std::current_exception());
        return false;
    }
    return !token.empty() && IsJWTTokenValid(aConnection, token);
}

bool TqelHTTPComponentServer_JWT::IsJWTTokenValid(TqelWSConnection* aConnection, const std::string& aToken)
{
    try {
        bool cancel = false;
        if (FOnJWTBeforeValidateToken)
            FOnJWTBeforeValidateToken(this, aConnection, aToken, cancel);
        if (cancel)
            return false;
        const TqelJWTDecoded token = DecodeJWT(aToken);
        if (!token.Ok())
            throw TqelWSException(std::string(token.Error));
        std::string error;
        bool valid = DoValidateSignature(aConnection, true, token, error);
        if (valid) {
            error = CheckJWTClaims(*token.PayloadJSON, FJWTOptions.Validations, JWTNow());
            valid = error.empty();
        }
        if (FOnJWTAfterValidateToken)
            FOnJWTAfterValidateToken(this, aConnection, aToken, token.Header, token.Payload, error, valid);
        return valid;
    } catch (...) {
        DoException(aConnection, std::current_exception());
        return false;
    }
}

bool TqelHTTPComponentServer_JWT::Validate(const std::string& aJWT, std::string& aHeader, std::string& aError,
                                           std::string& aPayload)
{
    aError.clear();
    const TqelJWTDecoded token = DecodeJWT(aJWT);
    aHeader = token.Header;
    aPayload = token.Payload;
    if (!token.Ok())
        throw TqelWSException(std::string(token.Error));
    return DoValidateSignature(nullptr, false, token, aError);
}

bool TqelHTTPComponentServer_JWT::DoValidateSignature(TqelWSConnection* aConnection, bool aConnectionEvents,
                                                      const TqelJWTDecoded& aToken, std::string& aError)
{
    const TwsJWTAlgorithmKind kind = JWTAlgorithmKind(aToken.Algorithm);
    std::string key;
    if (!DoConfiguredKey(kind, key, aError))
        return false;
    if (aConnectionEvents && FOnJWTBeforeValidateSignature)
        FOnJWTBeforeValidateSignature(this, aConnection, aToken.Header, aToken.Payload, key);
    if (kind == jwkHS && key.empty()) {
        aError += kJWTEmptySecret;
        return false;
    }
    if (Engine(kind).Verify(aToken.Algorithm, aToken.SigningInput, aToken.Signature, key))
        return true;
    if (aError.empty())
        aError = kJWTInvalidSignature;
    return false;
}

bool TqelHTTPComponentServer_JWT::DoConfiguredKey(TwsJWTAlgorithmKind aKind, std::string& aKey,
                                                  std::string& aError) const
{
    const auto& algorithms = FJWTOptions.Algorithms;
    switch (aKind) {
    case jwkHS:
        if (!algorithms.HS.Enabled)
            break;
        aKey = algorithms.HS.Secret;
        return true;
    case jwkRS:
        if (!algorithms.RS.Enabled)
            break;
        aKey = JoinPublicKeyLines(algorithms.RS.PublicKey);
        return true;
    case jwkES:
        if (!algorithms.ES.Enabled)
            break;
        aKey = JoinPublicKeyLines(algorithms.ES.PublicKey);
        return true;
    default:
        throw TqelWSException(std::string(kJWTCannotBeValidated));
    }
    static constexpr std::array<std::string_view, jwkUnknown> kNotSupported = {kJWTHSNotSupported,
                                                                               kJWTRSNotSupported, kJWTESNotSupported};
    aError += kNotSupported[aKind];
    return false;
}

void TqelHTTPComponentServer_JWT::DoException(TqelWSConnection* aConnection, std::exception_ptr E)
{
    if (FOnJWTException)
        FOnJWTException(this, aConnection, E);
}

TqelHTTP_JWT_Signature_Base& TqelHTTPComponentServer_JWT::Engine(TwsJWTAlgorithmKind aKind)
{
    std::lock_guard lock(FEnginesLock);
    auto& engine = FEngines.at(aKind);
    if (!engine) {
        switch (aKind) {
        case jwkHS: engine = std::make_unique<TqelHTTP_JWT_HMAC>(); break;
        case jwkRS: engine = std::make_unique<TqelHTTP_JWT_RSA>(); break;
        default: engine = std::make_unique<TqelHTTP_JWT_ES>(); break;
        }
    }
    return *engine;
}

} // namespace qel

#pragma once
// The JSON Web Token validator a server consults for upgrade and HTTP requests: checks the
// signature of a compact JWS with HS, RS or ES algorithms and its time claims. It issues no
// tokens.
#include "qelBase_Classes.h"
#include "qelHTTP_JWT_Classes.h"

#include <array>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace qel {

class TqelWSConnection;
class TqelHTTPComponentServer_JWT;

// Fixed texts of the signature check.
inline constexpr std::string_view kJWTInvalidSignature = "Invalid signature";
inline constexpr std::string_view kJWTHSNotSupported = "HS Algorithm not supported";
inline constexpr std::string_view kJWTRSNotSupported = "RS Algorithm not supported";
inline constexpr std::string_view kJWTESNotSupported = "ES Algorithm not supported";
// An empty secret would let anyone sign: HS tokens are refused until a secret is set.
inline constexpr std::string_view kJWTEmptySecret = "HS secret is empty";

// Events; the connection is the one whose request is checked (none for a token checked without).
using TqelHTTPJWTBeforeRequestEvent =
    std::function<void(TqelHTTPComponentServer_JWT* Sender, TqelWSConnection* aConnection,
                       const std::vector<std::string>& aHeaders, bool& Cancel)>;
using TqelHTTPJWTBeforeValidateTokenEvent = std::function<void(
    TqelHTTPComponentServer_JWT* Sender, TqelWSConnection* aConnection, const std::string& aToken, bool& Cancel)>;
using TqelHTTPJWTBeforeValidateSignatureEvent =
    std::function<void(TqelHTTPComponentServer_JWT* Sender, TqelWSConnection* aConnection,
                       const std::string& aHeader, const std::string& aPayload, std::string& Secret)>;
using TqelHTTPJWTAfterValidateTokenEvent = std::function<void(
    TqelHTTPComponentServer_JWT* Sender, TqelWSConnection* aConnection, const std::string& aToken,
    const std::string& aHeader, const std::string& aPayload, const std::string& aError, bool& Valid)>;
using TqelHTTPJWTExceptionEvent =
    std::function<void(TqelHTTPComponentServer_JWT* Sender, TqelWSConnection* aConnection, std::exception_ptr E)>;

// The token of the first header line that carries a Bearer authorization: the line's text from
// its 23rd character for "Authorization: Bearer" and from its 22nd for "authorization=bearer"
// (letters compared without case), trailing blanks dropped. Empty when there is none.
std::string JWTBearerToken(const std::vector<std::string>& aHeaders);

// Owned by the application; a server holds a pointer to it in Authentication.JWT.JWT.
// Every check may run on several connection threads at once. Options and event handlers are
// set before the server starts.
class TqelHTTPComponentServer_JWT : public TqelComponent_Base {
public:
    TqelHTTPComponentServer_JWT();
    ~TqelHTTPComponentServer_JWT() override;

    TqelHTTP_JWT_Server_Options& JWTOptions() { return FJWTOptions; }
    const TqelHTTP_JWT_Server_Options& JWTOptions() const { return FJWTOptions; }
    void SetJWTOptions(const TqelHTTP_JWT_Server_Options& aValue) { FJWTOptions = aValue; }

    // For upgrade and HTTP/2 requests, with the request's header lines: true when
    // OnJWTBeforeRequest cancels the check, or when a Bearer token is there and valid.
    virtual bool IsJWTTokenValid(TqelWSConnection* aConnection, const std::vector<std::string>& aHeaders);
    // For a Bearer token the HTTP engine reported: signature, then time claims. Errors raised
    // meanwhile go to OnJWTException and give false.
    virtual bool IsJWTTokenValid(TqelWSConnection* aConnection, const std::string& aToken);
    // Only the signature, without events or claim checks. aHeader and aPayload receive the
    // decoded JSON texts, aError the reason of a refusal. Throws TqelWSException for a token that
    // cannot be read, an unknown algorithm or an unreadable key.
    bool Validate(const std::string& aJWT, std::string& aHeader, std::string& aError, std::string& aPayload);

    void SetOnJWTBeforeRequest(TqelHTTPJWTBeforeRequestEvent aValue) { FOnJWTBeforeRequest = std::move(aValue); }
    void SetOnJWTBeforeValidateToken(TqelHTTPJWTBeforeValidateTokenEvent aValue)
    {
        FOnJWTBeforeValidateToken = std::move(aValue);
    }
    void SetOnJWTBeforeValidateSignature(TqelHTTPJWTBeforeValidateSignatureEvent aValue)
    {
        FOnJWTBeforeValidateSignature = std::move(aValue);
    }
    void SetOnJWTAfterValidateToken(TqelHTTPJWTAfterValidateTokenEvent aValue)
    {
        FOnJWTAfterValidateToken = std::move(aValue);
    }
    void SetOnJWTException(TqelHTTPJWTExceptionEvent aValue) { FOnJWTException = std::move(aValue); }

protected:
    // The signature check of a decoded token; raises OnJWTBeforeValidateSignature when
    // aConnectionEvents. Appends the reason of a refusal to aError.
    virtual bool DoValidateSignature(TqelWSConnection* aConnection, bool aConnectionEvents,
                                     const TqelJWTDecoded& aToken, std::string& aError);
    // The key text configured for the token's kind; false with the error text when the kind
    // is switched off.
    bool DoConfiguredKey(TwsJWTAlgorithmKind aKind, std::string& aKey, std::string& aError) const;
    void DoException(TqelWSConnection* aConnection, std::exception_ptr E);
    // One engine per kind, created on first use and kept.
    TqelHTTP_JWT_Signature_Base& Engine(TwsJWTAlgorithmKind aKind);

private:
    TqelHTTP_JWT_Server_Options FJWTOptions;
    std::mutex FEnginesLock;
    std::array<std::unique_ptr<TqelHTTP_JWT_Signature_Base>, jwkUnknown> FEngines;
    TqelHTTPJWTBeforeRequestEvent FOnJWTBeforeRequest;
    TqelHTTPJWTBeforeValidateTokenEvent FOnJWTBeforeValidateToken;
    TqelHTTPJWTBeforeValidateSignatureEvent FOnJWTBeforeValidateSignature;
    TqelHTTPJWTAfterValidateTokenEvent FOnJWTAfterValidateToken;
    TqelHTTPJWTExceptionEvent FOnJWTException;
};

} // namespace qel

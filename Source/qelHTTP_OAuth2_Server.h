#pragma once
// A small OAuth 2.0 authorization server (RFC 6749, authorization-code grant with refresh
// tokens) run inside the HTTP server: it answers its authorization and token endpoints, keeps
// its grants in memory and tells the server whether a Bearer token is a live access token.
#include "qelBase_Classes.h"
#include "qelHTTP_OAuth2_Authorization.h"
#include "qelHTTP_OAuth2_Classes.h"
#include "qelHTTP_OAuth2_TokenRequest.h"
#include "qelHTTP_OAuth_Server.h"

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace qel {

class TqelWSConnection;
class TqelHTTPComponentServer_OAuth2;

// The raw-data resource of the sign-in page.
inline constexpr std::string_view kResourceOAuth2Authorization = "QEL_HTML_OAUTH2_AUTHORIZATION";

// Fixed texts of the answers.
inline constexpr std::string_view kOAuth2NotFound = "Not Found";
// An authorization request whose client or redirect address cannot be trusted with a redirect.
inline constexpr std::string_view kOAuth2BadRequest = "Bad Request";
inline constexpr std::string_view kOAuth2CodeNotFound = "Authorization Code not found %s";
inline constexpr std::string_view kOAuth2RefreshTokenNotFound = "Refresh Token not found %s";
inline constexpr std::string_view kOAuth2InvalidRequest = "Invalid request";
inline constexpr std::string_view kOAuth2ScopeDiffers = "Scope %s is different from previous value %s";
// These name the parameter only: whoever holds a code learns nothing of the registration.
inline constexpr std::string_view kOAuth2RedirectURIDiffers = "Redirect_URI is different from previous value";
inline constexpr std::string_view kOAuth2ClientIdDiffers = "Client_Id is different from previous value";
inline constexpr std::string_view kOAuth2ClientSecretDiffers = "Client_Secret is different from previous value";
// PKCE at the token endpoint (RFC 7636 section 4.6).
inline constexpr std::string_view kOAuth2VerifierMissing = "code_verifier is missing";
inline constexpr std::string_view kOAuth2VerifierMismatch = "code_verifier does not match the code_challenge";
inline constexpr std::string_view kOAuth2VerifierWithoutChallenge =
    "code_verifier is given for a code asked without code_challenge";

// How long grants wait for their sign-in and token request, and how many may wait.
struct TqelHTTPOAuth2ServerGrants_Options {
    // Seconds; 0 or less means 600, the longest code lifetime RFC 6749 section 4.1.2 recommends.
    std::int32_t PendingLifetime = 600;
    // Beyond this many waiting grants the oldest go; 0 or less means 10000.
    std::int32_t MaxPending = 10000;
};

// Read by connection threads: set before the server starts.
struct TqelHTTPOAuth2Server_Options {
    TqelHTTPOAuthServerEndpoint_Options Authorization{true, "/qel/oauth2/auth"};
    TqelHTTPOAuthServerEndpoint_Options Token{true, "/qel/oauth2/token"};
    TqelHTTPOAuth2ServerGrants_Options Grants;
};

// Which endpoint a request is for.
enum class TqelOAuth2Endpoint : std::uint8_t {
    None,
    Authorization,     // GET: the authorization request, or a sign-in sent in the query
    AuthorizationPost, // POST: the sign-in form, its fields in the body
    Token,             // POST: a token request
};

// What the component answers one request with.
struct TqelHTTPOAuth2Answer {
    enum AnswerKind : std::uint8_t { None, Document, Status, Redirect };
    AnswerKind Kind = None;      // None: handled with nothing to send
    std::int32_t Code = 200;     // Status: code and text; Document: always 200
    std::string Text;
    std::string ContentType;     // Document
    std::string Content;
    std::vector<std::string> Headers; // Document: extra header lines
    std::string Location;        // Redirect
};

using TqelHTTPOAuth2Send = std::function<void(const TqelHTTPOAuth2Answer& aAnswer)>;

// Events. The connection is the one whose request is handled or checked (none when the caller
// had none); the grant and connection pointers are valid during the call.
using TqelHTTPOAuth2BeforeRequestEvent =
    std::function<void(TqelHTTPComponentServer_OAuth2* Sender, TqelWSConnection* aConnection,
                       const std::vector<std::string>& aHeaders, bool& Cancel)>;
using TqelHTTPOAuth2BeforeDispatchPageEvent =
    std::function<void(TqelHTTPComponentServer_OAuth2* Sender, TqelHTTPOAuth2Request* OAuth2, std::string& HTML)>;
using TqelHTTPOAuth2AuthenticationEvent =
    std::function<void(TqelWSConnection* Connection, TqelHTTPOAuth2Request* OAuth2, const std::string& aUser,
                       const std::string& aPassword, bool& Authenticated)>;
// The grant is none when the code or refresh token was not found.
using TqelHTTPOAuth2AfterTokenEvent =
    std::function<void(TqelHTTPComponentServer_OAuth2* Sender, TqelWSConnection* Connection,
                       TqelHTTPOAuth2Request* OAuth2, const std::string& aResponse)>;
using TqelHTTPOAuth2AfterValidateAccessTokenEvent =
    std::function<void(TqelHTTPComponentServer_OAuth2* Sender, TqelWSConnection* Connection,
                       TqelHTTPOAuth2Request* OAuth2, bool& IsValid)>;

// Owned by the application; a server holds a pointer to it in Authentication.OAuth.OAuth2.
// Endpoint requests and token checks run on several connection threads at once; options and
// event handlers are set before the server starts.
class TqelHTTPComponentServer_OAuth2 : public TqelComponent_Base {
public:
    TqelHTTPComponentServer_OAuth2();
    ~TqelHTTPComponentServer_OAuth2() override;

    TqelHTTPOAuth2Server_Options& OAuth2Options() { return FOAuth2Options; }
    const TqelHTTPOAuth2Server_Options& OAuth2Options() const { return FOAuth2Options; }
    void SetOAuth2Options(const TqelHTTPOAuth2Server_Options& aValue) { FOAuth2Options = aValue; }

    // Created on first use.
    TqelQueue& Apps();
    TqelHTTPOAuth2Requests& Requests();

    // False when an application of that name exists; otherwise adds it with fresh client
    // credentials (32 hexadecimal digits each, from the CSPRNG), ExpiresIn 3600 and refresh
    // tokens on.
    bool RegisterApp(const std::string& aName, const std::string& aRedirectURI, std::string& ClientSecret,
                     std::string& ClientId);
    void UnRegisterApp(const std::string& aName);
    TqelHTTPOAuthAppPtr GetApp(const std::string& aName);
    // The last application whose client identifier equals aClientId; none for an empty one.
    TqelHTTPOAuthAppPtr GetAppByClientId(const std::string& aClientId);

    // The endpoint the request line (or ":path") names, by the options' masks.
    TqelOAuth2Endpoint EndpointOf(const std::vector<std::string>& aHeaders) const;
    // Offered every request: its header lines, then an empty line and the body's lines. True
    // when handled; the answer is written on the connection. Throws kOAuth2AppNotAssigned when
    // a grant's application is gone.
    virtual bool DoProcessHTTP(TqelWSConnection* aConnection, const std::vector<std::string>& aHeaders);
    // The same with the answer handed to aSend instead of written.
    bool ProcessHTTP(TqelWSConnection* aConnection, const std::vector<std::string>& aHeaders,
                     const TqelHTTPOAuth2Send& aSend);

    // The token check with a request's header lines: false without a Bearer token.
    virtual bool IsOAuth2TokenValid(TqelWSConnection* aConnection, const std::vector<std::string>& aHeaders);
    // The token check with the token: true when it is a live access token (or
    // OnOAuth2BeforeRequest cancels the check); expired grants met on the way are dropped.
    virtual bool IsOAuth2TokenValid(TqelWSConnection* aConnection, const std::string& aToken);

    // Adds a grant holding a ready-made token; false when the application is unknown or
    // aExpires is not later than now.
    bool AddToken(const std::string& aAppName, const std::string& aToken, const std::string& aRefreshToken,
                  TqelDateTime aExpires);
    // Drops the last grant whose access token is aToken; false when there is none.
    bool RemoveToken(const std::string& aToken);

    void SetOnOAuth2BeforeRequest(TqelHTTPOAuth2BeforeRequestEvent aValue)
    {
        FOnOAuth2BeforeRequest = std::move(aValue);
    }
    void SetOnOAuth2BeforeDispatchPage(TqelHTTPOAuth2BeforeDispatchPageEvent aValue)
    {
        FOnOAuth2BeforeDispatchPage = std::move(aValue);
    }
    void SetOnOAuth2Authentication(TqelHTTPOAuth2AuthenticationEvent aValue)
    {
        FOnOAuth2Authentication = std::move(aValue);
    }
    void SetOnOAuth2AfterAccessToken(TqelHTTPOAuth2AfterTokenEvent aValue)
    {
        FOnOAuth2AfterAccessToken = std::move(aValue);
    }
    void SetOnOAuth2AfterRefreshToken(TqelHTTPOAuth2AfterTokenEvent aValue)
    {
        FOnOAuth2AfterRefreshToken = std::move(aValue);
    }
    void SetOnOAuth2AfterValidateAccessToken(TqelHTTPOAuth2AfterValidateAccessTokenEvent aValue)
    {
        FOnOAuth2AfterValidateAccessToken = std::move(aValue);
    }

protected:
    // One endpoint's answer, and the grant and event that follow it.
    struct Step {
        TqelHTTPOAuth2Answer Answer{};
        TqelHTTPOAuth2RequestPtr Grant{};
        const TqelHTTPOAuth2AfterTokenEvent* After = nullptr;
    };

    virtual Step DoAuthorization(TqelWSConnection* aConnection, const TqelOAuthParams& aParams);
    virtual Step DoSignIn(TqelWSConnection* aConnection, const TqelOAuthParams& aParams);
    virtual Step DoToken(TqelWSConnection* aConnection, const TqelOAuth2TokenRequest& aRequest);
    // The JSON answers of the token endpoint.
    virtual std::string DoAccessTokenAnswer(const TqelOAuth2TokenRequest& aRequest, TqelHTTPOAuth2RequestPtr& aGrant);
    virtual std::string DoRefreshTokenAnswer(const TqelOAuth2TokenRequest& aRequest, TqelHTTPOAuth2RequestPtr& aGrant);
    // The sign-in page for the grant, its placeholders filled and HTML-escaped.
    virtual std::string DoSignInPage(const TqelHTTPOAuthApp& aApp, const TqelHTTPOAuth2Request& aGrant);

    TqelHTTPOAuth2GrantLimits GrantLimits() const;

private:
    TqelHTTPOAuth2Server_Options FOAuth2Options;
    std::mutex FCreateLock; // guards creating the two lists
    std::unique_ptr<TqelQueue> FApps;
    std::unique_ptr<TqelHTTPOAuth2Requests> FRequests;
    TqelHTTPOAuth2BeforeRequestEvent FOnOAuth2BeforeRequest;
    TqelHTTPOAuth2BeforeDispatchPageEvent FOnOAuth2BeforeDispatchPage;
    TqelHTTPOAuth2AuthenticationEvent FOnOAuth2Authentication;
    TqelHTTPOAuth2AfterTokenEvent FOnOAuth2AfterAccessToken;
    TqelHTTPOAuth2AfterTokenEvent FOnOAuth2AfterRefreshToken;
    TqelHTTPOAuth2AfterValidateAccessTokenEvent FOnOAuth2AfterValidateAccessToken;
};

} // namespace qel

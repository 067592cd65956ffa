#include "qelHTTP_JWT_Server.h"
#include "qelHTTP_OAuth2_PKCE.h"
#include "qelHTTP_OAuth2_Server.h"

#include "qelWebSocket_Classes_Indy.h"
#include "qelWebSocket_Resources.h"

#include "platform/core/HtmlEscape.h"
#include "platform/core/TextMatch.h"
#include "platform/crypto/ConstantTime.h"
#include "platform/crypto/Random.h"

namespace qel {

using platform::core::EscapeHTML;
using platform::core::MatchesMask;
using platform::core::ReplaceText;
using platform::core::SameText;
using platform::crypto::EqualConstantTime;

namespace {

constexpr std::size_t kClientCredentialBytes = 16; // 32 hexadecimal digits
constexpr std::int32_t kDefaultPendingLifetime = 600;
constexpr std::int32_t kDefaultMaxPending = 10000;
constexpr std::string_view kPageType = "text/html";
constexpr std::string_view kJSONType = "application/json";
constexpr std::string_view kBearer = "Bearer";
constexpr std::string_view kSignIn = "sign-in";
// Token answers must not be stored (RFC 6749 section 5.1).
const std::vector<std::string> kTokenAnswerHeaders = {"Cache-Control: no-store", "Pragma: no-cache"};
// The sign-in page must not be framed by another site (RFC 6749 section 10.13).
const std::vector<std::string> kPageHeaders = {"X-Frame-Options: DENY"};

TqelHTTPOAuth2Answer Status(std::int32_t aCode, std::string_view aText)
{
    TqelHTTPOAuth2Answer a;
    a.Kind = TqelHTTPOAuth2Answer::Status;
    a.Code = aCode;
    a.Text = std::string(aText);
    return a;
}

TqelHTTPOAuth2Answer NotFound()
{
    return Status(404, kOAuth2NotFound);
}

TqelHTTPOAuth2Answer Document(std::string aContent, std::string_view aType, const std::vector<std::string>& aHeaders)
{
    TqelHTTPOAuth2Answer a;
    a.Kind = TqelHTTPOAuth2Answer::Document;
    a.ContentType = std::string(aType);
    a.Content = std::move(aContent);
    a.Headers = aHeaders;
    return a;
}

TqelHTTPOAuth2Answer RedirectTo(std::string aLocation)
{
    TqelHTTPOAuth2Answer a;
    a.Kind = TqelHTTPOAuth2Answer::Redirect;
    a.Location = std::move(aLocation);
    return a;
}

std::string ErrorAnswer(std::string_view aDescription, std::string_view aError = kOAuth2ErrorInvalidRequest)
{
    return TqelOAuthJSONWriter().Add("error", aError).Add("error_description", aDescription).Text();
}

// The client the token request names must be the grant's, and prove it with its secret unless
// it is public (RFC 6749 section 3.2.1). Empty when it passes, else the error answer.
std::string ClientRefusal(const TqelHTTPOAuth2Request& aGrant, const TqelHTTPOAuthApp& aApp,
                          const TqelOAuth2TokenRequest& aRequest)
{
    if (!EqualConstantTime(aGrant.Client_Id, aRequest.ClientId))
        return ErrorAnswer(kOAuth2ClientIdDiffers);
    if (aApp.Public && !aRequest.SecretGiven)
        return {};
    return EqualConstantTime(aApp.ClientSecret, aRequest.ClientSecret) ? std::string()
                                                                       : ErrorAnswer(kOAuth2ClientSecretDiffers);
}

// RFC 7636 section 4.6: a code asked with a challenge goes only with its verifier. A verifier
// for a code asked without one is refused too, so none can pass for checked.
std::string VerifierRefusal(const TqelHTTPOAuth2Request& aGrant, const TqelOAuthParams& aParams)
{
    const std::string* verifier = FindOAuthParam(aParams, "code_verifier");
    if (aGrant.CodeChallenge.empty())
        return verifier ? ErrorAnswer(kOAuth2VerifierWithoutChallenge) : std::string();
    if (!verifier)
        return ErrorAnswer(kOAuth2VerifierMissing);
    return PKCEVerifierMatches(*verifier, aGrant.CodeChallenge)
               ? std::string()
               : ErrorAnswer(kOAuth2VerifierMismatch, kOAuth2ErrorInvalidGrant);
}

void WriteAnswer(TqelWSConnection_Base_Indy& aConnection, const TqelHTTPOAuth2Answer& aAnswer)
{
    switch (aAnswer.Kind) {
    case TqelHTTPOAuth2Answer::Document:
        aConnection.DoSendResponseHTTP({aAnswer.Content.begin(), aAnswer.Content.end()}, aAnswer.ContentType, 0,
                                       aAnswer.Headers);
        break;
    case TqelHTTPOAuth2Answer::Status: aConnection.DoSendResponseStatus(aAnswer.Code, aAnswer.Text); break;
    case TqelHTTPOAuth2Answer::Redirect: aConnection.DoSendRedirect(aAnswer.Location); break;
    case TqelHTTPOAuth2Answer::None: break;
    }
}

// Matches "*" + method + "*" + URL + "?*" against the request line, or "*" + URL + "?*" against
// ":path" when the lines hold an HTTP/2 request of that method.
bool NamesEndpoint(const std::vector<std::string>& aHeaders, std::string_view aMethod, const std::string& aURL)
{
    if (aHeaders.empty())
        return false;
    const std::string& first = aHeaders.front();
    if (first.starts_with(":method="))
        return first.substr(8) == aMethod && MatchesMask(OAuthPseudoPath(aHeaders), "*" + aURL + "?*");
    return MatchesMask(first, "*" + std::string(aMethod) + "*" + aURL + "?*");
}

bool AsksSignIn(const TqelOAuthParams& aParams)
{
    return OAuthParam(aParams, "request_type") == kSignIn;
}

} // namespace

TqelHTTPComponentServer_OAuth2::TqelHTTPComponentServer_OAuth2() = default;

TqelHTTPComponentServer_OAuth2::~TqelHTTPComponentServer_OAuth2()
{
    BeginDestroy();
}

// ---- Applications ---------------------------------------------------------------------------

TqelQueue& TqelHTTPComponentServer_OAuth2::Apps()
{
    std::lock_guard l(FCreateLock);
    if (!FApps) {
        FApps = std::make_unique<TqelQueue>();
        FApps->SetOwnObjects(true);
    }
    return *FApps;
}

TqelHTTPOAuth2Requests& TqelHTTPComponentServer_OAuth2::Requests()
{
    std::lock_guard l(FCreateLock);
    if (!FRequests) {
        FRequests = std::make_unique<TqelHTTPOAuth2Requests>();
        FRequests->SetOwnObjects(true);
    }
    return *FRequests;
}

bool TqelHTTPComponentServer_OAuth2::RegisterApp(const std::string& aName, const std::string& aRedirectURI,
                                                 std::string& ClientSecret, std::string& ClientId)
{
    auto& apps = Apps();
    std::lock_guard l(apps.CS());
    if (apps.GetItem(aName))
        return false;
    auto app = std::make_shared<TqelHTTPOAuthApp>(aName);
    app->RedirectURI = aRedirectURI;
    app->ClientId = platform::crypto::RandomHex(kClientCredentialBytes);
    app->ClientSecret = platform::crypto::RandomHex(kClientCredentialBytes);
    ClientId = app->ClientId;
    ClientSecret = app->ClientSecret;
    apps.AddItem(std::move(app));
    return true;
}

void TqelHTTPComponentServer_OAuth2::UnRegisterApp(const std::string& aName)
{
    Apps().DeleteItem(aName);
}

TqelHTTPOAuthAppPtr TqelHTTPComponentServer_OAuth2::GetApp(const std::string& aName)
{
    return Apps().GetItemAs<TqelHTTPOAuthApp>(aName);
}

TqelHTTPOAuthAppPtr TqelHTTPComponentServer_OAuth2::GetAppByClientId(const std::string& aClientId)
{
    if (aClientId.empty())
        return nullptr;
    const auto apps = Apps().Snapshot();
    for (auto i = apps.size(); i-- > 0;)
        if (auto app = std::dynamic_pointer_cast<TqelHTTPOAuthApp>(apps[i]);
            app && EqualConstantTime(app->ClientId, aClientId))
            return app;
    return nullptr;
}

// ---- Endpoint dispatch ----------------------------------------------------------------------

TqelHTTPOAuth2GrantLimits TqelHTTPComponentServer_OAuth2::GrantLimits() const
{
    const auto& g = FOAuth2Options.Grants;
    TqelHTTPOAuth2GrantLimits limits;
    limits.PendingLifetime = std::chrono::seconds(g.PendingLifetime > 0 ? g.PendingLifetime : kDefaultPendingLifetime);
    limits.MaxPending = static_cast<std::size_t>(g.MaxPending > 0 ? g.MaxPending : kDefaultMaxPending);
    return limits;
}

TqelOAuth2Endpoint TqelHTTPComponentServer_OAuth2::EndpointOf(const std::vector<std::string>& aHeaders) const
{
    const auto& auth = FOAuth2Options.Authorization;
    const auto& token = FOAuth2Options.Token;
    if (auth.Enabled && NamesEndpoint(aHeaders, "GET", auth.URL))
        return TqelOAuth2Endpoint::Authorization;
    if (token.Enabled && NamesEndpoint(aHeaders, "POST", token.URL))
        return TqelOAuth2Endpoint::Token;
    if (auth.Enabled && NamesEndpoint(aHeaders, "POST", auth.URL))
        return TqelOAuth2Endpoint::AuthorizationPost;
    return TqelOAuth2Endpoint::None;
}

bool TqelHTTPComponentServer_OAuth2::DoProcessHTTP(TqelWSConnection* aConnection,
                                                   const std::vector<std::string>& aHeaders)
{
    auto* out = dynamic_cast<TqelWSConnection_Base_Indy*>(aConnection);
    return ProcessHTTP(aConnection, aHeaders, [out](const TqelHTTPOAuth2Answer& aAnswer) {
        if (out)
            WriteAnswer(*out, aAnswer);
    });
}

bool TqelHTTPComponentServer_OAuth2::ProcessHTTP(TqelWSConnection* aConnection,
                                                 const std::vector<std::string>& aHeaders,
                                                 const TqelHTTPOAuth2Send& aSend)
{
    bool cancel = false;
    if (FOnOAuth2BeforeRequest)
        FOnOAuth2BeforeRequest(this, aConnection, aHeaders, cancel);
    if (cancel)
        return true;
    Step step;
    switch (EndpointOf(aHeaders)) {
    case TqelOAuth2Endpoint::None: return false;
    case TqelOAuth2Endpoint::Authorization: {
        const auto params = ParseOAuthParams(OAuthRequestQuery(aHeaders));
        step = AsksSignIn(params) ? DoSignIn(aConnection, params) : DoAuthorization(aConnection, params);
        break;
    }
    case TqelOAuth2Endpoint::AuthorizationPost: {
        // The sign-in form posts its fields, so a password never stands in a URL.
        const auto params = ParseOAuthParams(OAuthRequestBody(aHeaders));
        step = AsksSignIn(params) ? DoSignIn(aConnection, params) : Step{NotFound()};
        break;
    }
    case TqelOAuth2Endpoint::Token: step = DoToken(aConnection, ReadOAuth2TokenRequest(aHeaders)); break;
    }
    if (aSend)
        aSend(step.Answer);
    if (step.After && *step.After)
        (*step.After)(this, aConnection, step.Grant.get(), step.Answer.Content);
    return true;
}

// ---- Authorization and sign-in --------------------------------------------------------------

std::string TqelHTTPComponentServer_OAuth2::DoSignInPage(const TqelHTTPOAuthApp& aApp,
                                                         const TqelHTTPOAuth2Request& aGrant)
{
    // Scope and state come from the query: nothing of them may become markup.
    std::string html = LoadResourceText(kResourceOAuth2Authorization);
    html = ReplaceText(html, "{%app.name%}", EscapeHTML(aApp.AppName));
    html = ReplaceText(html, "{%app.scope%}", EscapeHTML(aGrant.Scope));
    return ReplaceText(html, "{%request.id%}", EscapeHTML(aGrant.ID()));
}

TqelHTTPComponentServer_OAuth2::Step TqelHTTPComponentServer_OAuth2::DoAuthorization(TqelWSConnection*,
                                                                                 const TqelOAuthParams& aParams)
{
    const auto app = GetAppByClientId(OAuthParam(aParams, "CLIENT_ID"));
    // An unknown client, or another address than the registered one: redirecting could hand an
    // error, or anything, to whoever wrote the request, so only the browser is told (RFC 6749
    // sections 3.1.2.3 and 4.1.2.1).
    if (!OAuth2RedirectTrusted(app.get(), aParams))
        return {Status(400, kOAuth2BadRequest)};
    if (const auto refusal = OAuth2AuthorizationRefusal(*app, aParams); refusal.Refused())
        return {RedirectTo(OAuth2RefusalLocation(app->RedirectURI, refusal, aParams))};
    auto grant = std::make_shared<TqelHTTPOAuth2Request>();
    grant->Response_Type = OAuthParam(aParams, "RESPONSE_TYPE");
    grant->Client_Id = OAuthParam(aParams, "CLIENT_ID");
    grant->Redirect_URI = OAuthParam(aParams, "REDIRECT_URI");
    grant->Scope = OAuthParam(aParams, "SCOPE");
    grant->State = OAuthParam(aParams, "STATE");
    grant->CodeChallenge = OAuthParam(aParams, "CODE_CHALLENGE");
    grant->RedirectURIReceived = !grant->Redirect_URI.empty();
    if (!grant->RedirectURIReceived)
        grant->Redirect_URI = app->RedirectURI;
    grant->SetApp(app);
    Requests().AddPending(grant, GrantLimits());
    std::string html = DoSignInPage(*app, *grant);
    if (FOnOAuth2BeforeDispatchPage)
        FOnOAuth2BeforeDispatchPage(this, grant.get(), html);
    if (html.empty()) {
        Requests().Remove(grant);
        return {NotFound()};
    }
    return {Document(std::move(html), kPageType, kPageHeaders), grant};
}

TqelHTTPComponentServer_OAuth2::Step TqelHTTPComponentServer_OAuth2::DoSignIn(TqelWSConnection* aConnection,
                                                                          const TqelOAuthParams& aParams)
{
    auto& requests = Requests();
    const auto grant = requests.FindByID(OAuthParam(aParams, "id"), GrantLimits());
    if (!grant)
        return {NotFound()};
    // A grant signed in before is dropped: whoever repeats its sign-in gets an error.
    bool repeated;
    {
        std::lock_guard l(requests.CS());
        repeated = grant->CurrentState != oat2RequestAuthorization;
        if (repeated)
            requests.Remove(grant);
    }
    const std::string user = OAuthParam(aParams, "username");
    const std::string password = OAuthParam(aParams, "password");
    bool authenticated = false;
    if (FOnOAuth2Authentication)
        FOnOAuth2Authentication(aConnection, grant.get(), user, password, authenticated);
    if (!authenticated)
        return {NotFound()};
    std::lock_guard l(requests.CS());
    // A sign-in of the same grant that won meanwhile counts as the first.
    if (!repeated && grant->CurrentState != oat2RequestAuthorization) {
        repeated = true;
        requests.Remove(grant);
    }
    grant->Authentication() = {user, password};
    if (repeated)
        return {RedirectTo(AddOAuthQuery(grant->Redirect_URI, {{"error", kOAuth2ErrorInvalidRequest}})), grant};
    grant->CurrentState = oat2AuthorizationCode;
    return {RedirectTo(AddOAuthQuery(grant->Redirect_URI,
                                     {{"code", grant->AuthorizationCode()}, {"state", grant->State}})),
            grant};
}

// ---- Token endpoint -------------------------------------------------------------------------

TqelHTTPComponentServer_OAuth2::Step TqelHTTPComponentServer_OAuth2::DoToken(TqelWSConnection*,
                                                                         const TqelOAuth2TokenRequest& aRequest)
{
    const std::string grantType = OAuthParam(aRequest.Params, "grant_type");
    Step step;
    if (SameText(grantType, "authorization_code")) {
        step.Answer = Document(DoAccessTokenAnswer(aRequest, step.Grant), kJSONType, kTokenAnswerHeaders);
        step.After = &FOnOAuth2AfterAccessToken;
    } else if (SameText(grantType, "refresh_token")) {
        step.Answer = Document(DoRefreshTokenAnswer(aRequest, step.Grant), kJSONType, kTokenAnswerHeaders);
        step.After = &FOnOAuth2AfterRefreshToken;
    } else {
        step.Answer = NotFound();
    }
    return step;
}

std::string TqelHTTPComponentServer_OAuth2::DoAccessTokenAnswer(const TqelOAuth2TokenRequest& aRequest,
                                                                TqelHTTPOAuth2RequestPtr& aGrant)
{
    if (!aRequest.Fault.empty())
        return ErrorAnswer(aRequest.Fault);
    const std::string code = OAuthParam(aRequest.Params, "code");
    const std::string redirectURI = OAuthParam(aRequest.Params, "redirect_uri");
    auto& requests = Requests();
    std::lock_guard l(requests.CS());
    aGrant = requests.FindByCode(code, GrantLimits());
    if (!aGrant)
        return ErrorAnswer(FormatOAuthText(kOAuth2CodeNotFound, {code}));
    if (aGrant->CurrentState != oat2AuthorizationCode) {
        // A code used twice takes the tokens issued for it along (RFC 6749 section 4.1.2).
        if (aGrant->CurrentState == oat2AccessToken)
            requests.Remove(aGrant);
        return ErrorAnswer(std::string(kOAuth2InvalidRequest));
    }
    const auto app = aGrant->App();
    // Without redirect_uri in the authorization request, the token request need not name it
    // either (RFC 6749 section 4.1.3).
    const bool redirectMatches = aGrant->Redirect_URI == redirectURI ||
                                 (!aGrant->RedirectURIReceived && redirectURI.empty());
    if (!redirectMatches)
        return ErrorAnswer(kOAuth2RedirectURIDiffers);
    if (auto refusal = ClientRefusal(*aGrant, *app, aRequest); !refusal.empty())
        return refusal;
    if (auto refusal = VerifierRefusal(*aGrant, aRequest.Params); !refusal.empty())
        return refusal;
    aGrant->CurrentState = oat2AccessToken;
    auto& token = aGrant->Token();
    const auto now = std::chrono::system_clock::now();
    token.Expires = now + std::chrono::seconds(app->ExpiresIn);
    token.NewAccessToken();
    token.NewRefreshToken();
    TqelOAuthJSONWriter answer;
    answer.Add("token_type", kBearer).Add("access_token", token.AccessToken()).Add("expires_in", token.ExpiresIn(now));
    if (app->RefreshToken)
        answer.Add("refresh_token", token.RefreshToken());
    return answer.Add("scope", aGrant->Scope).Text();
}

std::string TqelHTTPComponentServer_OAuth2::DoRefreshTokenAnswer(const TqelOAuth2TokenRequest& aRequest,
                                                                 TqelHTTPOAuth2RequestPtr& aGrant)
{
    if (!aRequest.Fault.empty())
        return ErrorAnswer(aRequest.Fault);
    const std::string refreshToken = OAuthParam(aRequest.Params, "refresh_token");
    const std::string* scope = FindOAuthParam(aRequest.Params, "scope");
    auto& requests = Requests();
    std::lock_guard l(requests.CS());
    aGrant = requests.FindByRefreshToken(refreshToken, GrantLimits());
    if (!aGrant)
        return ErrorAnswer(FormatOAuthText(kOAuth2RefreshTokenNotFound, {refreshToken}));
    if (aGrant->CurrentState != oat2AccessToken)
        return ErrorAnswer(std::string(kOAuth2InvalidRequest));
    const auto app = aGrant->App();
    // A refresh without scope keeps the scope granted (RFC 6749 section 6).
    if (scope && *scope != aGrant->Scope)
        return ErrorAnswer(FormatOAuthText(kOAuth2ScopeDiffers, {aGrant->Scope, *scope}));
    if (auto refusal = ClientRefusal(*aGrant, *app, aRequest); !refusal.empty())
        return refusal;
    auto& token = aGrant->Token();
    const auto now = std::chrono::system_clock::now();
    token.Expires = now + std::chrono::seconds(app->ExpiresIn);
    token.NewAccessToken();
    return TqelOAuthJSONWriter()
        .Add("token_type", kBearer)
        .Add("access_token", token.AccessToken())
        .Add("expires_in", token.ExpiresIn(now))
        .Add("scope", aGrant->Scope)
        .Text();
}

// ---- Token check ----------------------------------------------------------------------------

bool TqelHTTPComponentServer_OAuth2::IsOAuth2TokenValid(TqelWSConnection* aConnection,
                                                        const std::vector<std::string>& aHeaders)
{
    if (!HasAuthorizationLine(aHeaders))
        return false;
    const std::string token = JWTBearerToken(aHeaders);
    return !token.empty() && IsOAuth2TokenValid(aConnection, token);
}

bool TqelHTTPComponentServer_OAuth2::IsOAuth2TokenValid(TqelWSConnection* aConnection, const std::string& aToken)
{
    if (FOnOAuth2BeforeRequest) {
        static const std::vector<std::string> kNoLines;
        auto* indy = dynamic_cast<TqelWSConnection_Base_Indy*>(aConnection);
        bool cancel = false;
        FOnOAuth2BeforeRequest(this, aConnection, indy ? indy->HeadersRequest() : kNoLines, cancel);
        if (cancel)
            return true;
    }
    const auto grant = Requests().FindAccessToken(aToken, std::chrono::system_clock::now());
    if (!grant)
        return false;
    bool valid = true;
    if (FOnOAuth2AfterValidateAccessToken)
        FOnOAuth2AfterValidateAccessToken(this, aConnection, grant.get(), valid);
    return valid;
}

bool TqelHTTPComponentServer_OAuth2::AddToken(const std::string& aAppName, const std::string& aToken,
                                              const std::string& aRefreshToken, TqelDateTime aExpires)
{
    const auto app = GetApp(aAppName);
    if (!app || aExpires <= std::chrono::system_clock::now())
        return false;
    auto grant = std::make_shared<TqelHTTPOAuth2Request>();
    grant->CurrentState = oat2AccessToken;
    grant->SetApp(app);
    grant->Client_Id = app->ClientId;
    grant->Redirect_URI = app->RedirectURI;
    grant->Token().SetAccessToken(aToken);
    grant->Token().SetRefreshToken(aRefreshToken);
    grant->Token().Expires = aExpires;
    Requests().AddItem(std::move(grant));
    return true;
}

bool TqelHTTPComponentServer_OAuth2::RemoveToken(const std::string& aToken)
{
    return Requests().RemoveAccessToken(aToken);
}

} // namespace qel

// Who may open a WebSocket: the ways an upgrade request proves its client (token validators,
// Basic, credentials in the path, a one-time session identifier, an application's own scheme),
// the credential check behind them, and the session endpoint that hands out identifiers.
#include "qelHTTP_JWT_Server.h"
#include "qelHTTP_OAuth2_Server.h"
#include "qelWebSocket_Server.h"

#include "platform/core/Guid.h"
#include "platform/core/TextMatch.h"
#include "platform/crypto/ConstantTime.h"
#include "platform/crypto/Digest.h"
#include "platform/http/UrlCoding.h"

#include <algorithm>
#include <optional>

namespace qel {

using platform::core::ContainsText;
using platform::core::SameText;
using platform::core::SplitStrict;
using platform::core::StartsText;
using platform::core::Trim;

namespace {

constexpr std::string_view kAuthorizationName = "Authorization:";
constexpr std::string_view kBasicScheme = "Basic ";
constexpr std::string_view kURLRequest = "GET /qel/auth/url/";
constexpr std::string_view kSessionRequest = "GET /qel/auth/session/";

// The path of a request line ("GET /a/b?q HTTP/1.1" gives "/a/b").
std::string RequestPath(const std::string& aFirstLine)
{
    const auto start = aFirstLine.find(' ');
    if (start == std::string::npos)
        return {};
    auto end = aFirstLine.rfind(" HTTP/");
    if (end == std::string::npos || end <= start)
        end = aFirstLine.size();
    std::string target = aFirstLine.substr(start + 1, end - start - 1);
    if (const auto query = target.find('?'); query != std::string::npos)
        target.erase(query);
    return target;
}

// The path's items split at "/", percent-decoded; item 1 is the empty text before the first "/".
std::vector<std::string> PathItems(const std::string& aFirstLine)
{
    auto items = SplitStrict(RequestPath(aFirstLine), '/');
    for (auto& item : items)
        item = platform::http::PercentDecode(item);
    return items;
}

bool AnyLineContains(const std::vector<std::string>& aLines, std::string_view aPart)
{
    return std::any_of(aLines.begin(), aLines.end(), [&](const std::string& l) { return ContainsText(l, aPart); });
}

// The value of the request's own Authorization field; credentials are taken from nowhere else
// (not from another field whose value happens to hold "Authorization: ...").
std::optional<std::string> AuthorizationField(const std::vector<std::string>& aLines)
{
    for (std::size_t i = 1; i < aLines.size(); ++i)
        if (StartsText(aLines[i], kAuthorizationName))
            return Trim(std::string_view(aLines[i]).substr(kAuthorizationName.size()));
    return std::nullopt;
}

std::string FirstLine(const TqelWSConnectionServerPtr& aConnection)
{
    const auto& lines = aConnection->HeadersRequest();
    return lines.empty() ? std::string() : lines.front();
}

} // namespace

const std::string& TqelWSConnectionAuthentication::SessionID()
{
    if (FSessionID.empty())
        FSessionID = platform::core::NewGuidText();
    return FSessionID;
}

// ---- The credential check -----------------------------------------------------------------

bool TqelWSHTTPServer::MatchesAuthUser(const std::string& aUser, const std::string& aPassword) const
{
    bool matched = false;
    for (const auto& line : Authentication().AuthUsers) {
        const auto eq = line.find('=');
        if (eq == std::string::npos || !SameText(std::string_view(line).substr(0, eq), aUser))
            continue;
        // Every line of that name is tried, each in constant time.
        matched = platform::crypto::EqualConstantTime(std::string_view(line).substr(eq + 1), aPassword) || matched;
    }
    return matched;
}

void TqelWSHTTPServer::DoCheckCredentials(const TqelWSConnectionServerPtr& aConnection, const std::string& aUser,
                                          const std::string& aPassword, bool& Authenticated)
{
    if (MatchesAuthUser(aUser, aPassword))
        Authenticated = true;
    if (FOnAuthentication)
        FOnAuthentication(aConnection.get(), aUser, aPassword, Authenticated);
    auto& auth = aConnection->Authentication();
    if (Authenticated && auth.AuthType == authSession)
        FAuthSessions.Add(auth.SessionID(), aUser, aPassword);
}

bool TqelWSHTTPServer::CheckCredentialsAs(const TqelWSConnectionServerPtr& aConnection, TwsAuthentication aType,
                                          const std::string& aUser, const std::string& aPassword)
{
    auto& auth = aConnection->Authentication();
    auth.AuthType = aType;
    auth.User = aUser;
    auth.Password = aPassword;
    bool authenticated = false;
    DoCheckCredentials(aConnection, auth.User, auth.Password, authenticated);
    return authenticated;
}

// ---- The ways of an upgrade, first match decides --------------------------------------------

bool TqelWSHTTPServer::DoAuthenticateUpgrade(const TqelWSConnectionServerPtr& aConnection)
{
    auto& auth = aConnection->Authentication();
    const auto& lines = aConnection->HeadersRequest();
    const std::string first = FirstLine(aConnection);
    const auto& options = Authentication();
    const auto field = AuthorizationField(lines);
    bool authenticated = false;
    if (DoTokenAuthentication(aConnection)) {
        authenticated = true;
    } else if (options.Basic.Enabled && field && StartsText(*field, kBasicScheme)) {
        authenticated = AuthenticateBasic(aConnection, field->substr(kBasicScheme.size()));
    } else if (options.URL.Enabled && ContainsText(first, kURLRequest)) {
        authenticated = AuthenticateURL(aConnection, first);
    } else if (options.Session.Enabled && ContainsText(first, kSessionRequest)) {
        authenticated = AuthenticateSession(aConnection, first);
    } else if (field || AnyLineContains(lines, "authorization=")) {
        authenticated = AuthenticateUnknown(aConnection, field.value_or(std::string()));
    } else if (FOnAuthentication) {
        FOnAuthentication(aConnection.get(), "", "", authenticated);
    }
    auth.Authenticated = authenticated;
    return authenticated;
}

bool TqelWSHTTPServer::DoTokenAuthentication(const TqelWSConnectionServerPtr& aConnection)
{
    auto& auth = aConnection->Authentication();
    const auto& headers = aConnection->HeadersRequest();
    if (auto* oauth = Authentication().OAuth.OAuth2; oauth && oauth->IsOAuth2TokenValid(aConnection.get(), headers)) {
        auth.AuthType = authOAuth2;
        return true;
    }
    if (auto* jwt = Authentication().JWT.JWT; jwt && jwt->IsJWTTokenValid(aConnection.get(), headers)) {
        auth.AuthType = authJWT;
        return true;
    }
    return false;
}

// ---- Plain HTTP requests ----------------------------------------------------------------------

TqelHTTPComponentServer_OAuth2* TqelWSHTTPServer::HTTPOAuth2() const
{
    // OAuth2 tokens are only asked for on TLS, where its endpoints are served.
    return SSL() ? Authentication().OAuth.OAuth2 : nullptr;
}

bool TqelWSHTTPServer::HasTokenValidator() const
{
    return HTTPOAuth2() || Authentication().JWT.JWT;
}

bool TqelWSHTTPServer::DoHTTPCredentials(const TqelWSConnectionServerPtr& aConnection,
                                         const platform::http::Request& aRequest)
{
    const bool tokens = HasTokenValidator();
    if (tokens && DoBearerAuthentication(aConnection, aRequest))
        return true;
    if (Authentication().Basic.Enabled)
        return DoBasicAuthentication(aConnection, aRequest);
    return !tokens;
}

bool TqelWSHTTPServer::DoBearerAuthentication(const TqelWSConnectionServerPtr& aConnection,
                                              const platform::http::Request& aRequest)
{
    auto* oauth = HTTPOAuth2();
    auto* jwt = Authentication().JWT.JWT;
    if (!oauth && !jwt)
        return true;
    auto& auth = aConnection->Authentication();
    const auto& credentials = aRequest.Authorization;
    if (SameText(credentials.Scheme, "Bearer")) {
        const std::string token = Trim(credentials.Params);
        auth.AuthType = authNone;
        if (!token.empty() && oauth && oauth->IsOAuth2TokenValid(aConnection.get(), token))
            auth.AuthType = authOAuth2;
        else if (!token.empty() && jwt && jwt->IsJWTTokenValid(aConnection.get(), token))
            auth.AuthType = authJWT;
        auth.Authenticated = auth.AuthType != authNone;
        return auth.Authenticated;
    }
    auth.Authenticated = !credentials.Scheme.empty() &&
                         RaiseUnknownAuthentication(aConnection, credentials.Scheme, credentials.Params);
    return auth.Authenticated;
}

bool TqelWSHTTPServer::AuthenticateBasic(const TqelWSConnectionServerPtr& aConnection, const std::string& aCredentials)
{
    std::string decoded;
    try {
        const auto bytes = platform::crypto::Base64Decode(Trim(aCredentials));
        decoded.assign(bytes.begin(), bytes.end());
    } catch (const std::exception&) {
        return false;
    }
    const auto parts = SplitStrict(decoded, ':');
    if (parts.size() != 2)
        return false;
    return CheckCredentialsAs(aConnection, authBasic, parts[0], parts[1]);
}

bool TqelWSHTTPServer::AuthenticateURL(const TqelWSConnectionServerPtr& aConnection, const std::string& aFirstLine)
{
    const auto items = PathItems(aFirstLine);
    if (items.size() < 6)
        return false;
    return CheckCredentialsAs(aConnection, authURL, items[4], items[5]);
}

bool TqelWSHTTPServer::AuthenticateSession(const TqelWSConnectionServerPtr& aConnection,
                                           const std::string& aFirstLine)
{
    const auto items = PathItems(aFirstLine);
    if (items.size() < 5)
        return false;
    const auto entry = FAuthSessions.Take(items[4]);
    if (!entry)
        return false;
    auto& auth = aConnection->Authentication();
    auth.AuthType = authSession;
    auth.SetSessionID(items[4]);
    auth.User = entry->User;
    auth.Password = entry->Password;
    return true;
}

bool TqelWSHTTPServer::AuthenticateUnknown(const TqelWSConnectionServerPtr& aConnection, const std::string& aValue)
{
    const auto space = aValue.find(' ');
    const std::string data = space == std::string::npos ? std::string() : Trim(aValue.substr(space + 1));
    return RaiseUnknownAuthentication(aConnection, aValue.substr(0, space), data);
}

bool TqelWSHTTPServer::RaiseUnknownAuthentication(const TqelWSConnectionServerPtr& aConnection,
                                                  const std::string& aType, const std::string& aData)
{
    auto& auth = aConnection->Authentication();
    std::string user = auth.User, password = auth.Password;
    bool authenticated = false;
    if (FOnUnknownAuthentication)
        FOnUnknownAuthentication(aConnection.get(), aType, aData, user, password, authenticated);
    if (authenticated) {
        auth.User = user;
        auth.Password = password;
    }
    return authenticated;
}

// ---- The session endpoint -----------------------------------------------------------------

void TqelWSHTTPServer::DoSessionRequest(const TqelWSConnectionServerPtr& aConnection,
                                        const platform::net::ConnectionPtr& aContext)
{
    aConnection->SetTransport(trpHTTP);
    const auto items = PathItems(FirstLine(aConnection));
    auto& auth = aConnection->Authentication();
    const bool authenticated =
        items.size() > 5 && CheckCredentialsAs(aConnection, authSession, items[5], items.size() > 6 ? items[6] : "");
    auth.Authenticated = authenticated;
    if (authenticated) {
        std::string extensions;
        for (const auto& name : aConnection->Extensions().List())
            extensions += (extensions.empty() ? "" : ", ") + name;
        const std::string body = Trim(auth.SessionID()) + "\r\n" + Trim(extensions) + "\r\n" +
                                 Trim(aConnection->Protocol()) + "\r\n";
        if (auto* log = TrafficLogFile())
            log->AddSecret(auth.SessionID());
        aConnection->SendResponseHTTP(body, "text/plain");
    } else {
        aConnection->DoSendResponseStatus(404, "Not Found");
    }
    DoReleaseConnection(aConnection, aContext);
}

} // namespace qel

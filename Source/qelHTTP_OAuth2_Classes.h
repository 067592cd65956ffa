#pragma once
// The OAuth2 server's records: access tokens, grants (one per authorization request) and the
// locked list that holds the grants with its walks.
#include "qelHTTP_OAuth_Server.h"
#include "qelWebSocket_Classes.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace qel {

// Raised when a grant is used whose application is not set, or was unregistered since.
inline constexpr std::string_view kOAuth2AppNotAssigned = "Application is not Assigned.";

enum TqelOAuth2CurrentState : std::uint8_t { oat2RequestAuthorization, oat2AuthorizationCode, oat2AccessToken };

// The signed-in user of a grant.
struct TqelHTTPOAuth2Authentication {
    std::string User;
    std::string Password;
};

// An access token with its refresh token. Tokens are 64 lower-case hexadecimal digits from the
// CSPRNG, made on first read.
class TqelHTTPOAuth2AccessToken {
public:
    const std::string& AccessToken();
    const std::string& RefreshToken();
    void SetAccessToken(std::string aValue) { FAccessToken = std::move(aValue); }
    void SetRefreshToken(std::string aValue) { FRefreshToken = std::move(aValue); }
    // Replace the token with a fresh one.
    void NewAccessToken();
    void NewRefreshToken();
    // Constant-time comparisons; a token not made yet equals nothing.
    bool AccessTokenEquals(std::string_view aToken) const;
    bool RefreshTokenEquals(std::string_view aToken) const;

    // Whole seconds from aNow to Expires; -1 once Expires has passed.
    std::int32_t ExpiresIn(TqelDateTime aNow = std::chrono::system_clock::now()) const;

    TqelDateTime Expires{};

private:
    std::string FAccessToken;
    std::string FRefreshToken;
};

// One authorization request and what became of it. The list's lock guards every field once the
// grant is listed.
class TqelHTTPOAuth2Request : public TqelQueueItemBase {
public:
    // A fresh ID: 64 lower-case hexadecimal digits from the CSPRNG.
    TqelHTTPOAuth2Request();

    // Throws kOAuth2AppNotAssigned when none is set or it was released since.
    TqelHTTPOAuthAppPtr App() const;
    // Not owned: a grant does not keep an unregistered application alive.
    void SetApp(const TqelHTTPOAuthAppPtr& aApp) { FApp = aApp; }

    // 32 lower-case hexadecimal digits from the CSPRNG, made on first read.
    const std::string& AuthorizationCode();
    bool AuthorizationCodeEquals(std::string_view aCode) const;
    // Created on first use.
    TqelHTTPOAuth2Authentication& Authentication();
    TqelHTTPOAuth2AccessToken& Token();
    bool HasToken() const { return FToken != nullptr; }

    // Pending: no token issued yet.
    bool Pending() const { return CurrentState != oat2AccessToken; }
    std::chrono::steady_clock::time_point Created() const { return FCreated; }

    TqelOAuth2CurrentState CurrentState = oat2RequestAuthorization;
    // As received in the authorization request; Redirect_URI is the registered address when
    // the request named none (RedirectURIReceived false).
    std::string Response_Type;
    std::string Client_Id;
    std::string Redirect_URI;
    std::string Scope;
    std::string State;
    bool RedirectURIReceived = false;
    // The S256 code_challenge of the authorization request (RFC 7636); empty when it sent none.
    std::string CodeChallenge;

private:
    std::weak_ptr<TqelHTTPOAuthApp> FApp;
    std::string FAuthorizationCode;
    std::unique_ptr<TqelHTTPOAuth2Authentication> FAuthentication;
    std::unique_ptr<TqelHTTPOAuth2AccessToken> FToken;
    const std::chrono::steady_clock::time_point FCreated = std::chrono::steady_clock::now();
};

using TqelHTTPOAuth2RequestPtr = std::shared_ptr<TqelHTTPOAuth2Request>;

// How long pending grants wait and how many may wait at once.
struct TqelHTTPOAuth2GrantLimits {
    std::chrono::steady_clock::duration PendingLifetime = std::chrono::minutes(10);
    std::size_t MaxPending = 10000;
};

// The grants, in the order they arrived. Every walk takes the list's lock (re-entrant, CS()),
// so a caller may hold it across a lookup and the change that follows. Walks first drop pending
// grants older than the lifetime, so a grant that never reaches its token does not stay.
class TqelHTTPOAuth2Requests : public TqelQueue {
public:
    // Adds a pending grant; the oldest pending ones go while MaxPending or more wait.
    void AddPending(TqelHTTPOAuth2RequestPtr aGrant, const TqelHTTPOAuth2GrantLimits& aLimits);
    // The first grant with that ID, authorization code or refresh token; none for empty text.
    TqelHTTPOAuth2RequestPtr FindByID(std::string_view aID, const TqelHTTPOAuth2GrantLimits& aLimits);
    TqelHTTPOAuth2RequestPtr FindByCode(std::string_view aCode, const TqelHTTPOAuth2GrantLimits& aLimits);
    TqelHTTPOAuth2RequestPtr FindByRefreshToken(std::string_view aToken, const TqelHTTPOAuth2GrantLimits& aLimits);
    // The token check's walk, from the last grant to the first: grants holding a token; those
    // whose token has expired at aNow are dropped; the first whose access token equals aToken.
    TqelHTTPOAuth2RequestPtr FindAccessToken(std::string_view aToken, TqelDateTime aNow);
    // Drops the last grant whose access token equals aToken; false when there is none.
    bool RemoveAccessToken(std::string_view aToken);
    // Drops that grant; false when it is not listed.
    bool Remove(const TqelHTTPOAuth2RequestPtr& aGrant);
    std::int32_t PendingCount() const;

private:
    template <class Match>
    TqelHTTPOAuth2RequestPtr FindFirst(const TqelHTTPOAuth2GrantLimits& aLimits, Match aMatch);
    // The caller holds the lock; dropped grants go to aDropped, to be released after it.
    void DropExpiredPendingLocked(const TqelHTTPOAuth2GrantLimits& aLimits, List& aDropped);
};

} // namespace qel

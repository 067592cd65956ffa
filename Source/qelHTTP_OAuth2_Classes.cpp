#include "qelHTTP_OAuth2_Classes.h"

#include "qelBase_Classes.h"

#include "platform/crypto/ConstantTime.h"
#include "platform/crypto/Random.h"

#include <algorithm>

namespace qel {

using platform::crypto::EqualConstantTime;
using platform::crypto::RandomHex;

namespace {

// 32 random bytes: as long as two identifiers joined.
constexpr std::size_t kTokenBytes = 32;
constexpr std::size_t kCodeBytes = 16;

TqelHTTPOAuth2RequestPtr AsGrant(const TqelQueueItemPtr& aItem)
{
    return std::dynamic_pointer_cast<TqelHTTPOAuth2Request>(aItem);
}

// A secret not made yet equals nothing.
bool SecretEquals(const std::string& aSecret, std::string_view aText)
{
    return !aSecret.empty() && EqualConstantTime(aSecret, aText);
}

} // namespace

// ---- Access token ---------------------------------------------------------------------------

const std::string& TqelHTTPOAuth2AccessToken::AccessToken()
{
    if (FAccessToken.empty())
        NewAccessToken();
    return FAccessToken;
}

const std::string& TqelHTTPOAuth2AccessToken::RefreshToken()
{
    if (FRefreshToken.empty())
        NewRefreshToken();
    return FRefreshToken;
}

void TqelHTTPOAuth2AccessToken::NewAccessToken()
{
    FAccessToken = RandomHex(kTokenBytes);
}

void TqelHTTPOAuth2AccessToken::NewRefreshToken()
{
    FRefreshToken = RandomHex(kTokenBytes);
}

bool TqelHTTPOAuth2AccessToken::AccessTokenEquals(std::string_view aToken) const
{
    return SecretEquals(FAccessToken, aToken);
}

bool TqelHTTPOAuth2AccessToken::RefreshTokenEquals(std::string_view aToken) const
{
    return SecretEquals(FRefreshToken, aToken);
}

std::int32_t TqelHTTPOAuth2AccessToken::ExpiresIn(TqelDateTime aNow) const
{
    if (Expires <= aNow)
        return -1;
    const auto left = std::chrono::floor<std::chrono::seconds>(Expires - aNow).count();
    return static_cast<std::int32_t>(std::min<std::int64_t>(left, INT32_MAX));
}

// ---- Grant ----------------------------------------------------------------------------------

TqelHTTPOAuth2Request::TqelHTTPOAuth2Request() : TqelQueueItemBase(RandomHex(kTokenBytes)) {}

TqelHTTPOAuthAppPtr TqelHTTPOAuth2Request::App() const
{
    auto app = FApp.lock();
    if (!app)
        throw TqelWSException(std::string(kOAuth2AppNotAssigned));
    return app;
}

const std::string& TqelHTTPOAuth2Request::AuthorizationCode()
{
    if (FAuthorizationCode.empty())
        FAuthorizationCode = RandomHex(kCodeBytes);
    return FAuthorizationCode;
}

bool TqelHTTPOAuth2Request::AuthorizationCodeEquals(std::string_view aCode) const
{
    return SecretEquals(FAuthorizationCode, aCode);
}

TqelHTTPOAuth2Authentication& TqelHTTPOAuth2Request::Authentication()
{
    if (!FAuthentication)
        FAuthentication = std::make_unique<TqelHTTPOAuth2Authentication>();
    return *FAuthentication;
}

TqelHTTPOAuth2AccessToken& TqelHTTPOAuth2Request::Token()
{
    if (!FToken)
        FToken = std::make_unique<TqelHTTPOAuth2AccessToken>();
    return *FToken;
}

// ---- Grant list -----------------------------------------------------------------------------

void TqelHTTPOAuth2Requests::DropExpiredPendingLocked(const TqelHTTPOAuth2GrantLimits& aLimits, List& aDropped)
{
    const auto now = std::chrono::steady_clock::now();
    const auto expired = [&](const TqelQueueItemPtr& aItem) {
        const auto grant = AsGrant(aItem);
        return grant && grant->Pending() && now - grant->Created() >= aLimits.PendingLifetime;
    };
    const auto from = std::stable_partition(FList.begin(), FList.end(), [&](const auto& i) { return !expired(i); });
    std::move(from, FList.end(), std::back_inserter(aDropped));
    FList.erase(from, FList.end());
}

void TqelHTTPOAuth2Requests::AddPending(TqelHTTPOAuth2RequestPtr aGrant, const TqelHTTPOAuth2GrantLimits& aLimits)
{
    List dropped;
    std::lock_guard l(FCS);
    DropExpiredPendingLocked(aLimits, dropped);
    auto pending = static_cast<std::size_t>(PendingCount());
    // The list is in arrival order: the first pending grants are the oldest.
    for (auto it = FList.begin(); pending >= std::max<std::size_t>(1, aLimits.MaxPending) && it != FList.end();) {
        const auto grant = AsGrant(*it);
        if (grant && grant->Pending()) {
            dropped.push_back(std::move(*it));
            it = FList.erase(it);
            --pending;
        } else {
            ++it;
        }
    }
    FList.push_back(std::move(aGrant));
}

template <class Match>
TqelHTTPOAuth2RequestPtr TqelHTTPOAuth2Requests::FindFirst(const TqelHTTPOAuth2GrantLimits& aLimits, Match aMatch)
{
    List dropped;
    std::lock_guard l(FCS);
    DropExpiredPendingLocked(aLimits, dropped);
    for (const auto& item : FList)
        if (auto grant = AsGrant(item); grant && aMatch(*grant))
            return grant;
    return nullptr;
}

TqelHTTPOAuth2RequestPtr TqelHTTPOAuth2Requests::FindByID(std::string_view aID, const TqelHTTPOAuth2GrantLimits& aLimits)
{
    if (aID.empty())
        return nullptr;
    return FindFirst(aLimits, [&](const TqelHTTPOAuth2Request& g) { return EqualConstantTime(g.ID(), aID); });
}

TqelHTTPOAuth2RequestPtr TqelHTTPOAuth2Requests::FindByCode(std::string_view aCode,
                                                          const TqelHTTPOAuth2GrantLimits& aLimits)
{
    if (aCode.empty())
        return nullptr;
    return FindFirst(aLimits, [&](const TqelHTTPOAuth2Request& g) { return g.AuthorizationCodeEquals(aCode); });
}

TqelHTTPOAuth2RequestPtr TqelHTTPOAuth2Requests::FindByRefreshToken(std::string_view aToken,
                                                                  const TqelHTTPOAuth2GrantLimits& aLimits)
{
    if (aToken.empty())
        return nullptr;
    return FindFirst(aLimits, [&](TqelHTTPOAuth2Request& g) { return g.HasToken() && g.Token().RefreshTokenEquals(aToken); });
}

TqelHTTPOAuth2RequestPtr TqelHTTPOAuth2Requests::FindAccessToken(std::string_view aToken, TqelDateTime aNow)
{
    List dropped;
    std::lock_guard l(FCS);
    for (auto i = FList.size(); i-- > 0;) {
        const auto grant = AsGrant(FList[i]);
        if (!grant || grant->CurrentState != oat2AccessToken)
            continue;
        if (grant->Token().ExpiresIn(aNow) <= 0) {
            dropped.push_back(std::move(FList[i]));
            FList.erase(FList.begin() + static_cast<std::ptrdiff_t>(i));
            continue;
        }
        if (grant->Token().AccessTokenEquals(aToken))
            return grant;
    }
    return nullptr;
}

bool TqelHTTPOAuth2Requests::RemoveAccessToken(std::string_view aToken)
{
    TqelQueueItemPtr removed;
    std::lock_guard l(FCS);
    for (auto i = FList.size(); i-- > 0;) {
        const auto grant = AsGrant(FList[i]);
        if (grant && grant->HasToken() && grant->Token().AccessTokenEquals(aToken)) {
            removed = std::move(FList[i]);
            FList.erase(FList.begin() + static_cast<std::ptrdiff_t>(i));
            return true;
        }
    }
    return false;
}

bool TqelHTTPOAuth2Requests::Remove(const TqelHTTPOAuth2RequestPtr& aGrant)
{
    TqelQueueItemPtr removed;
    std::lock_guard l(FCS);
    const auto it = std::find(FList.begin(), FList.end(), aGrant);
    if (it == FList.end())
        return false;
    removed = std::move(*it);
    FList.erase(it);
    return true;
}

std::int32_t TqelHTTPOAuth2Requests::PendingCount() const
{
    std::lock_guard l(FCS);
    return static_cast<std::int32_t>(std::count_if(FList.begin(), FList.end(), [](const TqelQueueItemPtr& i) {
        const auto grant = AsGrant(i);
        return grant && grant->Pending();
    }));
}

} // namespace qel

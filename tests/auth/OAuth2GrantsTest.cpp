// Grants and their list: identifiers, token lifetimes, the expiry and bound of pending grants,
// and the token check's walk.
#include "qelHTTP_OAuth2_Classes.h"

#include <gtest/gtest.h>

#include <thread>

using namespace qel;
using namespace std::chrono_literals;

namespace {

bool IsLowerHex(const std::string& aText, std::size_t aDigits)
{
    return aText.size() == aDigits && aText.find_first_not_of("0123456789abcdef") == std::string::npos;
}

TqelHTTPOAuth2RequestPtr TokenGrant(const std::string& aToken, TqelDateTime aExpires)
{
    auto g = std::make_shared<TqelHTTPOAuth2Request>();
    g->CurrentState = oat2AccessToken;
    g->Token().SetAccessToken(aToken);
    g->Token().Expires = aExpires;
    return g;
}

TqelHTTPOAuth2GrantLimits Limits(std::chrono::milliseconds aLifetime, std::size_t aMaxPending)
{
    TqelHTTPOAuth2GrantLimits l;
    l.PendingLifetime = aLifetime;
    l.MaxPending = aMaxPending;
    return l;
}

} // namespace

TEST(OAuth2Grants, IdentifiersAreFreshLowerCaseHexMadeOnFirstRead)
{
    TqelHTTPOAuth2Request a, b;
    EXPECT_TRUE(IsLowerHex(a.ID(), 64)) << a.ID();
    EXPECT_NE(a.ID(), b.ID());
    EXPECT_FALSE(a.AuthorizationCodeEquals("")) << "no code before it is read";
    const std::string code = a.AuthorizationCode();
    EXPECT_TRUE(IsLowerHex(code, 32)) << code;
    EXPECT_EQ(a.AuthorizationCode(), code);
    EXPECT_TRUE(a.AuthorizationCodeEquals(code));
    EXPECT_FALSE(a.AuthorizationCodeEquals(code.substr(1)));
    EXPECT_NE(b.AuthorizationCode(), code);

    EXPECT_FALSE(a.HasToken());
    auto& token = a.Token();
    EXPECT_TRUE(a.HasToken());
    EXPECT_FALSE(token.AccessTokenEquals(""));
    const std::string access = token.AccessToken(), refresh = token.RefreshToken();
    EXPECT_TRUE(IsLowerHex(access, 64));
    EXPECT_TRUE(IsLowerHex(refresh, 64));
    EXPECT_NE(access, refresh);
    token.NewAccessToken();
    EXPECT_NE(token.AccessToken(), access);
    EXPECT_EQ(token.RefreshToken(), refresh);
    EXPECT_TRUE(token.RefreshTokenEquals(refresh));
}

TEST(OAuth2Grants, ExpiresInCountsWholeSecondsAndIsMinusOneOncePassed)
{
    const TqelDateTime now = std::chrono::system_clock::now();
    const struct {
        std::chrono::milliseconds Left;
        std::int32_t ExpiresIn;
    } cases[] = {{3600000ms, 3600}, {10000ms, 10}, {1500ms, 1}, {999ms, 0}, {0ms, -1}, {-5000ms, -1}};
    for (const auto& c : cases) {
        TqelHTTPOAuth2AccessToken t;
        t.Expires = now + c.Left;
        EXPECT_EQ(t.ExpiresIn(now), c.ExpiresIn) << c.Left.count();
    }
}

TEST(OAuth2Grants, AGrantWithoutItsApplicationRaises)
{
    TqelHTTPOAuth2Request g;
    EXPECT_THROW(
        {
            try {
                g.App();
            } catch (const TqelWSException& e) {
                EXPECT_EQ(std::string(e.what()), kOAuth2AppNotAssigned);
                throw;
            }
        },
        TqelWSException);
    auto app = std::make_shared<TqelHTTPOAuthApp>("app");
    g.SetApp(app);
    EXPECT_EQ(g.App(), app);
    app.reset(); // unregistered: the grant does not keep it
    EXPECT_THROW(g.App(), TqelWSException);
}

TEST(OAuth2Grants, PendingGrantsExpireButTokenGrantsStay)
{
    TqelHTTPOAuth2Requests list;
    const auto limits = Limits(50ms, 100);
    auto pending = std::make_shared<TqelHTTPOAuth2Request>();
    auto signedIn = std::make_shared<TqelHTTPOAuth2Request>();
    signedIn->CurrentState = oat2AuthorizationCode;
    const std::string code = signedIn->AuthorizationCode();
    list.AddPending(pending, limits);
    list.AddPending(signedIn, limits);
    list.AddItem(TokenGrant("tok", std::chrono::system_clock::now() + 1h));
    EXPECT_EQ(list.FindByID(pending->ID(), limits), pending);
    EXPECT_EQ(list.FindByCode(code, limits), signedIn);
    EXPECT_EQ(list.PendingCount(), 2);

    std::this_thread::sleep_for(80ms);
    EXPECT_EQ(list.FindByID(pending->ID(), limits), nullptr);
    EXPECT_EQ(list.FindByCode(code, limits), nullptr);
    EXPECT_EQ(list.PendingCount(), 0);
    EXPECT_EQ(list.GetCount(), 1);
    EXPECT_NE(list.FindAccessToken("tok", std::chrono::system_clock::now()), nullptr);
}

TEST(OAuth2Grants, TheOldestPendingGrantsGoBeyondTheBound)
{
    TqelHTTPOAuth2Requests list;
    const auto limits = Limits(600000ms, 3);
    list.AddItem(TokenGrant("tok", std::chrono::system_clock::now() + 1h));
    std::vector<TqelHTTPOAuth2RequestPtr> grants;
    for (int i = 0; i < 5; ++i) {
        grants.push_back(std::make_shared<TqelHTTPOAuth2Request>());
        list.AddPending(grants.back(), limits);
        EXPECT_LE(list.PendingCount(), 3);
    }
    EXPECT_EQ(list.PendingCount(), 3);
    EXPECT_EQ(list.GetCount(), 4) << "the token grant is neither counted nor dropped";
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(list.FindByID(grants[i]->ID(), limits) != nullptr, i >= 2) << i;
}

TEST(OAuth2Grants, TheTokenWalkDropsExpiredGrantsAndFindsTheLastMatch)
{
    TqelHTTPOAuth2Requests list;
    const auto now = std::chrono::system_clock::now();
    const auto older = TokenGrant("same", now + 1h);
    const auto newer = TokenGrant("same", now + 1h);
    list.AddItem(TokenGrant("gone", now + 500ms)); // ExpiresIn 0: expired for the check
    list.AddItem(older);
    list.AddItem(newer);
    auto pending = std::make_shared<TqelHTTPOAuth2Request>();
    pending->Token().SetAccessToken("pending");
    pending->Token().Expires = now + 1h;
    list.AddItem(pending);

    EXPECT_EQ(list.FindAccessToken("same", now), newer);
    EXPECT_EQ(list.FindAccessToken("gone", now), nullptr);
    EXPECT_EQ(list.GetCount(), 3) << "the expired grant was dropped";
    EXPECT_EQ(list.FindAccessToken("pending", now), nullptr) << "only grants holding their token count";
    EXPECT_EQ(list.FindAccessToken("", now), nullptr);

    EXPECT_TRUE(list.RemoveAccessToken("same"));
    EXPECT_EQ(list.FindAccessToken("same", now), older);
    EXPECT_TRUE(list.RemoveAccessToken("same"));
    EXPECT_FALSE(list.RemoveAccessToken("same"));
    EXPECT_TRUE(list.Remove(pending));
    EXPECT_FALSE(list.Remove(pending));
    EXPECT_EQ(list.GetCount(), 0);
}

TEST(OAuth2Grants, LookupsIgnoreEmptyTextAndNearMisses)
{
    TqelHTTPOAuth2Requests list;
    const auto limits = Limits(600000ms, 10);
    auto g = std::make_shared<TqelHTTPOAuth2Request>();
    const std::string code = g->AuthorizationCode();
    g->CurrentState = oat2AccessToken;
    g->Token().Expires = std::chrono::system_clock::now() + 1h;
    const std::string refresh = g->Token().RefreshToken();
    list.AddItem(g);
    for (const std::string& miss : {std::string(), code + "0", code.substr(0, 31), std::string(32, '0')})
        EXPECT_EQ(list.FindByCode(miss, limits), nullptr) << miss;
    for (const std::string& miss : {std::string(), refresh.substr(1), g->ID()})
        EXPECT_EQ(list.FindByRefreshToken(miss, limits), nullptr) << miss;
    EXPECT_EQ(list.FindByID("", limits), nullptr);
    EXPECT_EQ(list.FindByCode(code, limits), g);
    EXPECT_EQ(list.FindByRefreshToken(refresh, limits), g);
    EXPECT_EQ(list.FindByID(g->ID(), limits), g);
}

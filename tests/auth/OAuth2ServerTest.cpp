// The OAuth2 component fed request lines, its answers recorded: endpoints, sign-in, token
// answers with every error text, the token check and the events.
#include "OAuth2ServerFixture.h"

#include <thread>

using namespace qel;
using namespace qel::test;
using namespace std::chrono_literals;

TEST_F(OAuth2Server, AFullExchangeIssuesABearerTokenThatPassesTheCheck)
{
    const auto page = Get("/qel/oauth2/auth?" + AuthorizeQuery());
    EXPECT_TRUE(Handled);
    ASSERT_EQ(page.Kind, Answer::Document);
    EXPECT_EQ(page.ContentType, "text/html");
    EXPECT_NE(std::find(page.Headers.begin(), page.Headers.end(), "X-Frame-Options: DENY"), page.Headers.end());
    const std::string id = FieldValue(page.Content, "id");
    ASSERT_EQ(id.size(), 64u);
    EXPECT_EQ(S.Requests().PendingCount(), 1);

    const auto redirect = SignIn(id);
    ASSERT_EQ(redirect.Kind, Answer::Redirect);
    const std::string code = QueryValue(redirect.Location, "code");
    ASSERT_EQ(code.size(), 32u);
    EXPECT_EQ(redirect.Location, std::string(kRedirect) + "?code=" + code + "&state=xyz");

    const auto token = Token(CodeBody(code));
    EXPECT_EQ(token.Text.rfind("{\"token_type\":\"Bearer\",\"access_token\":\"", 0), 0u) << token.Text;
    EXPECT_EQ(token.Get("token_type"), "Bearer");
    EXPECT_EQ(token.Get("access_token").size(), 64u);
    EXPECT_EQ(token.Get("refresh_token").size(), 64u);
    EXPECT_EQ(token.Get("scope"), "read");
    const int expiresIn = std::stoi(token.Get("expires_in"));
    EXPECT_LE(expiresIn, 3600);
    EXPECT_GE(expiresIn, 3590);
    EXPECT_EQ(token.Doc->Node("expires_in")->JSONType(), qelJSONNumber);
    EXPECT_EQ(S.Requests().PendingCount(), 0);

    EXPECT_TRUE(S.IsOAuth2TokenValid(nullptr, token.Get("access_token")));
    EXPECT_TRUE(S.IsOAuth2TokenValid(nullptr, Lines{"GET /api HTTP/1.1", "Authorization: Bearer " + token.Get("access_token")}));
    EXPECT_FALSE(S.IsOAuth2TokenValid(nullptr, token.Get("refresh_token")));
    EXPECT_FALSE(S.IsOAuth2TokenValid(nullptr, token.Get("access_token").substr(1)));
}

TEST_F(OAuth2Server, RefreshGivesANewAccessTokenAndKeepsTheRefreshToken)
{
    const auto first = Exchange();
    const auto again = Token(RefreshBody(first.Get("refresh_token")));
    EXPECT_EQ(again.Text.rfind("{\"token_type\":\"Bearer\",\"access_token\":\"", 0), 0u) << again.Text;
    EXPECT_FALSE(again.Has("refresh_token"));
    EXPECT_EQ(again.Get("scope"), "read");
    EXPECT_NE(again.Get("access_token"), first.Get("access_token"));
    EXPECT_FALSE(S.IsOAuth2TokenValid(nullptr, first.Get("access_token")));
    EXPECT_TRUE(S.IsOAuth2TokenValid(nullptr, again.Get("access_token")));
    // Without scope the granted one stays (RFC 6749 section 6); the refresh token works again.
    const auto third = Token("grant_type=REFRESH_TOKEN&refresh_token=" + first.Get("refresh_token") +
                             "&client_id=" + Id + "&client_secret=" + Secret);
    EXPECT_EQ(third.Get("token_type"), "Bearer");
    EXPECT_TRUE(S.IsOAuth2TokenValid(nullptr, third.Get("access_token")));
}

TEST_F(OAuth2Server, AnApplicationWithoutRefreshTokensGetsNone)
{
    S.GetApp("app")->RefreshToken = false;
    const auto token = Exchange();
    EXPECT_TRUE(token.Has("access_token"));
    EXPECT_FALSE(token.Has("refresh_token"));
}

TEST_F(OAuth2Server, TokenRequestErrorsNameTheMismatch)
{
    const std::string redirect = PercentEncode(kRedirect);
    const struct {
        const char* Name;
        std::function<std::string(const std::string& aCode)> Body;
        std::function<std::string(const std::string& aCode)> Description;
    } cases[] = {
        {"unknown code", [&](auto&) { return CodeBody("0123"); },
         [](auto&) { return std::string("Authorization Code not found 0123"); }},
        {"empty code", [&](auto&) { return CodeBody(""); },
         [](auto&) { return std::string("Authorization Code not found "); }},
        {"other redirect",
         [&](auto& c) {
             return "grant_type=authorization_code&code=" + c + "&redirect_uri=https%3A%2F%2Fevil.example%2Fcb&client_id=" +
                    Id + "&client_secret=" + Secret;
         },
         [](auto&) { return std::string("Redirect_URI is different from previous value"); }},
        {"no redirect though the request named one",
         [&](auto& c) { return "grant_type=authorization_code&code=" + c + "&client_id=" + Id + "&client_secret=" + Secret; },
         [](auto&) { return std::string("Redirect_URI is different from previous value"); }},
        {"other client",
         [&](auto& c) {
             return "grant_type=authorization_code&code=" + c + "&redirect_uri=" + redirect +
                    "&client_id=other&client_secret=" + Secret;
         },
         [](auto&) { return std::string("Client_Id is different from previous value"); }},
        {"wrong secret",
         [&](auto& c) {
             return "grant_type=authorization_code&code=" + c + "&redirect_uri=" + redirect + "&client_id=" + Id +
                    "&client_secret=guess";
         },
         [](auto&) { return std::string("Client_Secret is different from previous value"); }},
        {"no secret",
         [&](auto& c) {
             return "grant_type=authorization_code&code=" + c + "&redirect_uri=" + redirect + "&client_id=" + Id;
         },
         [](auto&) { return std::string("Client_Secret is different from previous value"); }},
    };
    for (const auto& c : cases) {
        const std::string code = Code();
        const auto a = Token(c.Body(code));
        EXPECT_EQ(a.Text.rfind("{\"error\":\"invalid_request\",\"error_description\":\"", 0), 0u) << a.Text;
        EXPECT_EQ(a.Doc->Count(), 2) << c.Name;
        EXPECT_EQ(a.Get("error_description"), c.Description(code)) << c.Name;
        // Whoever holds a code learns nothing of the registration from a refusal.
        for (const std::string& registered : {Secret, Id, std::string(kRedirect), std::string("client.example")})
            EXPECT_EQ(a.Text.find(registered), std::string::npos) << c.Name << ": " << a.Text;
        EXPECT_EQ(Sent, 1) << c.Name << ": one answer only";
    }
}

TEST_F(OAuth2Server, RefreshErrorsNameTheMismatch)
{
    const struct {
        const char* Name;
        std::function<std::string(const std::string& aRefresh)> Body;
        std::string Description;
    } cases[] = {
        {"unknown", [&](auto&) { return RefreshBody("feed"); }, "Refresh Token not found feed"},
        {"empty", [&](auto&) { return RefreshBody(""); }, "Refresh Token not found "},
        {"other scope", [&](auto& r) { return RefreshBody(r, "write"); },
         "Scope read is different from previous value write"},
        {"empty scope", [&](auto& r) { return RefreshBody(r, ""); }, "Scope read is different from previous value "},
        {"other client",
         [&](auto& r) { return "grant_type=refresh_token&refresh_token=" + r + "&client_id=x&client_secret=" + Secret; },
         "Client_Id is different from previous value"},
        {"wrong secret",
         [&](auto& r) { return "grant_type=refresh_token&refresh_token=" + r + "&client_id=" + Id + "&client_secret=y"; },
         "Client_Secret is different from previous value"},
    };
    for (const auto& c : cases) {
        const std::string refresh = Exchange().Get("refresh_token");
        const auto a = Token(c.Body(refresh));
        EXPECT_EQ(a.Get("error"), "invalid_request") << c.Name;
        EXPECT_EQ(a.Get("error_description"), c.Description) << c.Name;
        EXPECT_EQ(a.Text.find(Id), std::string::npos) << c.Name;
        EXPECT_EQ(Sent, 1) << c.Name;
    }
}

TEST_F(OAuth2Server, ACodeWorksOnceAndItsSecondUseRevokesTheTokens)
{
    const std::string code = Code();
    const auto first = Token(CodeBody(code));
    const std::string access = first.Get("access_token");
    ASSERT_TRUE(S.IsOAuth2TokenValid(nullptr, access));
    const auto second = Token(CodeBody(code));
    EXPECT_EQ(second.Get("error_description"), "Invalid request");
    EXPECT_FALSE(S.IsOAuth2TokenValid(nullptr, access));
    EXPECT_EQ(Token(RefreshBody(first.Get("refresh_token"))).Get("error_description"),
              "Refresh Token not found " + first.Get("refresh_token"));
}

TEST_F(OAuth2Server, ARefreshOfAGrantNotHoldingItsTokenIsInvalid)
{
    const auto first = Exchange();
    for (const auto& item : S.Requests().Snapshot())
        std::static_pointer_cast<TqelHTTPOAuth2Request>(item)->CurrentState = oat2AuthorizationCode;
    EXPECT_EQ(Token(RefreshBody(first.Get("refresh_token"))).Get("error_description"), "Invalid request");
}

TEST_F(OAuth2Server, RequestsNobodyCanBeRedirectedForAnswer400AndFailingStepsAnswer404)
{
    const std::string code = "response_type=code&client_id=";
    const std::string redirect = "&redirect_uri=" + PercentEncode(kRedirect);
    const struct {
        const char* Name;
        Lines Request;
        std::int32_t Code;
    } cases[] = {
        {"empty query", {"GET /qel/oauth2/auth? HTTP/1.1", "Host: h"}, 400},
        {"no query", {"GET /qel/oauth2/auth HTTP/1.1", "Host: h"}, 400},
        {"unknown client", {"GET /qel/oauth2/auth?" + code + "nobody" + redirect + " HTTP/1.1"}, 400},
        {"unknown client without response_type", {"GET /qel/oauth2/auth?client_id=nobody" + redirect + " HTTP/1.1"},
         400},
        {"no client", {"GET /qel/oauth2/auth?response_type=code HTTP/1.1"}, 400},
        {"client given twice", {"GET /qel/oauth2/auth?" + code + Id + "&client_id=" + Id + redirect + " HTTP/1.1"}, 400},
        {"redirect given twice", {"GET /qel/oauth2/auth?" + code + Id + redirect + redirect + " HTTP/1.1"}, 400},
        {"foreign redirect",
         {"GET /qel/oauth2/auth?" + code + Id + "&redirect_uri=https%3A%2F%2Fevil.example%2Fcb HTTP/1.1"}, 400},
        {"foreign redirect without response_type",
         {"GET /qel/oauth2/auth?client_id=" + Id + "&redirect_uri=https%3A%2F%2Fevil.example%2Fcb HTTP/1.1"}, 400},
        {"redirect below the registered one",
         {"GET /qel/oauth2/auth?" + code + Id + "&redirect_uri=https%3A%2F%2Fclient.example%2Fcb%2F..%2Fx HTTP/1.1"}, 400},
        {"redirect differing in case",
         {"GET /qel/oauth2/auth?" + code + Id + "&redirect_uri=https%3A%2F%2Fclient.example%2FCB HTTP/1.1"}, 400},
        {"sign-in of no grant", {"GET /qel/oauth2/auth?request_type=sign-in&username=alice&password=pw&id=0 HTTP/1.1"},
         404},
        {"posted form without sign-in", {"POST /qel/oauth2/auth HTTP/1.1", "", "username=alice&password=pw"}, 404},
        {"unknown grant type", {"POST /qel/oauth2/token HTTP/1.1", "", "grant_type=password&username=alice"}, 404},
        {"no grant type", {"POST /qel/oauth2/token HTTP/1.1", ""}, 404},
    };
    for (const auto& c : cases) {
        const auto a = Send(c.Request);
        EXPECT_TRUE(Handled) << c.Name;
        EXPECT_EQ(Sent, 1) << c.Name;
        EXPECT_EQ(a.Kind, Answer::Status) << c.Name;
        EXPECT_EQ(a.Code, c.Code) << c.Name;
        EXPECT_EQ(a.Text, c.Code == 400 ? "Bad Request" : "Not Found") << c.Name;
    }
    EXPECT_EQ(S.Requests().GetCount(), 0) << "no grant was kept for a refused request";
}

TEST_F(OAuth2Server, WithoutRedirectURITheRegisteredOneIsUsed)
{
    const auto id = Authorize("response_type=code&client_id=" + Id + "&state=s");
    const auto a = SignIn(id);
    ASSERT_EQ(a.Kind, Answer::Redirect);
    EXPECT_EQ(a.Location.rfind(std::string(kRedirect) + "?code=", 0), 0u) << a.Location;
    // The token request need not name it either (RFC 6749 section 4.1.3), but may.
    const std::string code = QueryValue(a.Location, "code");
    EXPECT_EQ(Token("grant_type=authorization_code&code=" + code + "&client_id=" + Id + "&client_secret=" + Secret)
                  .Get("token_type"),
              "Bearer");
    const std::string code2 = Code("response_type=code&client_id=" + Id);
    EXPECT_EQ(Token(CodeBody(code2)).Get("token_type"), "Bearer");
}

TEST_F(OAuth2Server, RedirectsKeepTheRegisteredQueryAndEncodeTheState)
{
    std::string secret, id;
    ASSERT_TRUE(S.RegisterApp("tenant", "https://client.example/cb?tenant=7", secret, id));
    const struct {
        std::string State;
        std::string Encoded;
    } cases[] = {
        {"xyz", "xyz"},
        {"a b&code=evil", "a%20b%26code%3Devil"},
        {"#frag/?x=\"<>", "%23frag%2F%3Fx%3D%22%3C%3E"},
        {"", ""},
    };
    for (const auto& c : cases) {
        const auto grant = Authorize("response_type=code&client_id=" + id + "&state=" + PercentEncode(c.State));
        const auto a = SignIn(grant);
        ASSERT_EQ(a.Kind, Answer::Redirect);
        const std::string code = QueryValue(a.Location, "code");
        EXPECT_EQ(a.Location, "https://client.example/cb?tenant=7&code=" + code + "&state=" + c.Encoded);
        EXPECT_EQ(QueryValue(a.Location, "state"), c.State);
    }
}

TEST_F(OAuth2Server, SignInPagePlaceholdersAreFilledAndEscaped)
{
    std::string secret, id;
    ASSERT_TRUE(S.RegisterApp("Tom & \"Jerry\" <app>", kRedirect, secret, id));
    const std::string scope = "<script>alert(1)</script>\"'";
    const auto a = Get("/qel/oauth2/auth?response_type=code&client_id=" + id + "&scope=" + PercentEncode(scope) +
                       "&state=%3Cb%3Estate%3C%2Fb%3E");
    ASSERT_EQ(a.Kind, Answer::Document);
    const std::string& page = a.Content;
    EXPECT_NE(page.find("&lt;script&gt;alert(1)&lt;/script&gt;&quot;&#39;"), std::string::npos);
    EXPECT_NE(page.find("Tom &amp; &quot;Jerry&quot; &lt;app&gt;"), std::string::npos);
    EXPECT_EQ(page.find("<script>alert"), std::string::npos);
    EXPECT_EQ(page.find("<b>state"), std::string::npos);
    EXPECT_EQ(page.find("{%"), std::string::npos) << "every placeholder is filled";
    EXPECT_EQ(FieldValue(page, "id").size(), 64u);
}

TEST_F(OAuth2Server, TheSignInPagePostsItsFields)
{
    const std::string page = Get("/qel/oauth2/auth?" + AuthorizeQuery()).Content;
    for (const char* part : {"<title>OAuth2 Authorization</title>", "method=\"post\"", "name=\"request_type\" value=\"sign-in\"",
                             "name=\"username\"", "name=\"password\"", "type=\"password\"", ">Sign In<", ">Go Back<",
                             ">Deny<", ">Allow<"})
        EXPECT_NE(page.find(part), std::string::npos) << part;
    EXPECT_EQ(page.find("action="), std::string::npos) << "the form goes back to the authorization endpoint";
}

TEST_F(OAuth2Server, SignInThroughTheQueryStillWorks)
{
    const auto id = Authorize(AuthorizeQuery("q"));
    const auto a = Get("/qel/oauth2/auth?request_type=sign-in&username=alice&password=pw&id=" + id);
    ASSERT_EQ(a.Kind, Answer::Redirect);
    EXPECT_EQ(QueryValue(a.Location, "state"), "q");
    // The form's encoding: "+" is a blank.
    S.SetOnOAuth2Authentication([](TqelWSConnection*, TqelHTTPOAuth2Request*, const std::string& aUser,
                                   const std::string& aPassword, bool& Authenticated) {
        Authenticated = aUser == "al ice" && aPassword == "p&w d";
    });
    const auto id2 = Authorize(AuthorizeQuery());
    EXPECT_EQ(Get("/qel/oauth2/auth?request_type=sign-in&username=al+ice&password=p%26w+d&id=" + id2).Kind,
              Answer::Redirect);
}

TEST_F(OAuth2Server, ARefusedSignInMayBeRetriedButASecondSignInFails)
{
    TqelHTTPOAuth2Request* seen = nullptr;
    S.SetOnOAuth2Authentication([&](TqelWSConnection*, TqelHTTPOAuth2Request* aGrant, const std::string& aUser,
                                    const std::string& aPassword, bool& Authenticated) {
        seen = aGrant;
        Authenticated = aUser == "alice" && aPassword == "pw";
    });
    const auto id = Authorize(AuthorizeQuery());
    const auto refused = SignIn(id, "alice", "wrong");
    EXPECT_EQ(refused.Kind, Answer::Status);
    EXPECT_EQ(refused.Code, 404);
    ASSERT_NE(seen, nullptr);
    EXPECT_EQ(seen->ID(), id);
    const auto accepted = SignIn(id);
    ASSERT_EQ(accepted.Kind, Answer::Redirect);
    EXPECT_EQ(seen->Authentication().User, "alice");
    EXPECT_EQ(seen->CurrentState, oat2AuthorizationCode);
    const auto repeated = SignIn(id);
    ASSERT_EQ(repeated.Kind, Answer::Redirect);
    EXPECT_EQ(repeated.Location, std::string(kRedirect) + "?error=invalid_request");
    EXPECT_EQ(S.Requests().GetCount(), 0) << "the repeated grant is dropped";
    EXPECT_EQ(Token(CodeBody(QueryValue(accepted.Location, "code"))).Get("error"), "invalid_request");
}

TEST_F(OAuth2Server, PendingGrantsExpireAfterTheirLifetime)
{
    S.OAuth2Options().Grants.PendingLifetime = 1;
    const auto waiting = Authorize(AuthorizeQuery());
    const std::string code = Code();
    EXPECT_EQ(S.Requests().PendingCount(), 2);
    std::this_thread::sleep_for(1100ms);
    EXPECT_EQ(SignIn(waiting).Code, 404);
    EXPECT_EQ(Token(CodeBody(code)).Get("error_description"), "Authorization Code not found " + code);
    EXPECT_EQ(S.Requests().GetCount(), 0);
    EXPECT_EQ(Exchange().Get("token_type"), "Bearer") << "a fresh grant within its lifetime works";
}

TEST_F(OAuth2Server, PendingGrantsAreBoundedOldestFirst)
{
    S.OAuth2Options().Grants.MaxPending = 5;
    std::vector<std::string> ids;
    for (int i = 0; i < 20; ++i)
        ids.push_back(Authorize(AuthorizeQuery()));
    EXPECT_EQ(S.Requests().PendingCount(), 5);
    EXPECT_EQ(SignIn(ids.front()).Code, 404);
    EXPECT_EQ(SignIn(ids[14]).Code, 404);
    EXPECT_EQ(SignIn(ids[15]).Kind, Answer::Redirect);
    EXPECT_EQ(SignIn(ids.back()).Kind, Answer::Redirect);
}

TEST_F(OAuth2Server, EndpointsFollowTheirOptions)
{
    const struct {
        const char* Name;
        std::function<void(TqelHTTPOAuth2Server_Options&)> Set;
        Lines Request;
        TqelOAuth2Endpoint Endpoint;
    } cases[] = {
        {"authorization", [](auto&) {}, {"GET /qel/oauth2/auth?a=1 HTTP/1.1"}, TqelOAuth2Endpoint::Authorization},
        {"sign-in form", [](auto&) {}, {"POST /qel/oauth2/auth HTTP/1.1"}, TqelOAuth2Endpoint::AuthorizationPost},
        {"token", [](auto&) {}, {"POST /qel/oauth2/token HTTP/1.1"}, TqelOAuth2Endpoint::Token},
        {"token with a query", [](auto&) {}, {"POST /qel/oauth2/token?x HTTP/1.1"}, TqelOAuth2Endpoint::Token},
        {"token by GET", [](auto&) {}, {"GET /qel/oauth2/token HTTP/1.1"}, TqelOAuth2Endpoint::None},
        {"path only", [](auto&) {}, {"GET /qel/oauth2/auth"}, TqelOAuth2Endpoint::None},
        {"other path", [](auto&) {}, {"GET /index.html HTTP/1.1"}, TqelOAuth2Endpoint::None},
        {"another line names it", [](auto&) {}, {"GET / HTTP/1.1", "Referer: https://h/GET/qel/oauth2/auth?x=1"},
         TqelOAuth2Endpoint::None},
        {"authorization off", [](auto& o) { o.Authorization.Enabled = false; }, {"GET /qel/oauth2/auth?a=1 HTTP/1.1"},
         TqelOAuth2Endpoint::None},
        {"token off", [](auto& o) { o.Token.Enabled = false; }, {"POST /qel/oauth2/token HTTP/1.1"},
         TqelOAuth2Endpoint::None},
        {"own path", [](auto& o) { o.Authorization.URL = "/login"; }, {"GET /login?a=1 HTTP/1.1"},
         TqelOAuth2Endpoint::Authorization},
        {"default path after a change", [](auto& o) { o.Authorization.URL = "/login"; },
         {"GET /qel/oauth2/auth?a=1 HTTP/1.1"}, TqelOAuth2Endpoint::None},
        {"HTTP/2 GET", [](auto&) {}, {":method=GET", ":path=/qel/oauth2/auth?a=1"}, TqelOAuth2Endpoint::Authorization},
        {"HTTP/2 POST", [](auto&) {}, {":method=POST", ":path=/qel/oauth2/token?"}, TqelOAuth2Endpoint::Token},
        {"HTTP/2 other method", [](auto&) {}, {":method=PUT", ":path=/qel/oauth2/token?"}, TqelOAuth2Endpoint::None},
    };
    for (const auto& c : cases) {
        TqelHTTPComponentServer_OAuth2 s;
        c.Set(s.OAuth2Options());
        EXPECT_EQ(s.EndpointOf(c.Request), c.Endpoint) << c.Name;
        EXPECT_EQ(s.ProcessHTTP(nullptr, c.Request, {}), c.Endpoint != TqelOAuth2Endpoint::None) << c.Name;
    }
}

TEST_F(OAuth2Server, BeforeRequestMayTakeARequestWithNothingSent)
{
    int raised = 0;
    S.SetOnOAuth2BeforeRequest([&](TqelHTTPComponentServer_OAuth2* aSender, TqelWSConnection*, const Lines& aHeaders,
                                   bool& Cancel) {
        ++raised;
        EXPECT_EQ(aSender, &S);
        Cancel = aHeaders.front().find("/cancel") != std::string::npos;
    });
    Get("/cancel");
    EXPECT_TRUE(Handled);
    EXPECT_EQ(Sent, 0);
    Get("/index.html");
    EXPECT_FALSE(Handled);
    EXPECT_EQ(raised, 2) << "offered every request";
    // The token check: a cancel accepts whatever token.
    S.SetOnOAuth2BeforeRequest([](auto*, auto*, const Lines&, bool& Cancel) { Cancel = true; });
    EXPECT_TRUE(S.IsOAuth2TokenValid(nullptr, std::string("anything")));
    EXPECT_FALSE(S.IsOAuth2TokenValid(nullptr, Lines{"GET / HTTP/1.1", "Host: h"})) << "no token: no check at all";
}

TEST_F(OAuth2Server, BeforeDispatchPageChangesThePageOrRefusesIt)
{
    S.SetOnOAuth2BeforeDispatchPage([](TqelHTTPComponentServer_OAuth2*, TqelHTTPOAuth2Request* aGrant, std::string& HTML) {
        HTML = aGrant->Scope == "none" ? "" : "<p>" + aGrant->Scope + "</p>";
    });
    const auto a = Get("/qel/oauth2/auth?" + AuthorizeQuery("s", "mine"));
    ASSERT_EQ(a.Kind, Answer::Document);
    EXPECT_EQ(a.Content, "<p>mine</p>");
    EXPECT_EQ(S.Requests().GetCount(), 1);
    const auto refused = Get("/qel/oauth2/auth?" + AuthorizeQuery("s", "none"));
    EXPECT_EQ(refused.Code, 404);
    EXPECT_EQ(S.Requests().GetCount(), 1) << "the refused grant is gone";
}

TEST_F(OAuth2Server, AfterEventsSeeTheAnswersJustSent)
{
    std::vector<std::string> access, refresh;
    std::vector<TqelHTTPOAuth2Request*> grants;
    S.SetOnOAuth2AfterAccessToken([&](auto*, TqelWSConnection*, TqelHTTPOAuth2Request* g, const std::string& r) {
        access.push_back(r);
        grants.push_back(g);
    });
    S.SetOnOAuth2AfterRefreshToken([&](auto*, TqelWSConnection*, TqelHTTPOAuth2Request* g, const std::string& r) {
        refresh.push_back(r);
        grants.push_back(g);
    });
    const auto token = Exchange();
    const auto renewed = Token(RefreshBody(token.Get("refresh_token")));
    Token(CodeBody("none"));
    ASSERT_EQ(access.size(), 2u);
    ASSERT_EQ(refresh.size(), 1u);
    EXPECT_EQ(access[0], token.Text);
    EXPECT_EQ(refresh[0], renewed.Text);
    EXPECT_NE(grants[0], nullptr);
    EXPECT_EQ(grants[0], grants[1]);
    EXPECT_EQ(grants[2], nullptr) << "no grant for an unknown code";
}

TEST_F(OAuth2Server, AfterValidateMayChangeTheVerdict)
{
    const std::string access = Exchange().Get("access_token");
    bool verdict = false;
    S.SetOnOAuth2AfterValidateAccessToken([&](auto*, TqelWSConnection*, TqelHTTPOAuth2Request* g, bool& IsValid) {
        EXPECT_TRUE(g->Token().AccessTokenEquals(access));
        EXPECT_TRUE(IsValid);
        IsValid = verdict;
    });
    EXPECT_FALSE(S.IsOAuth2TokenValid(nullptr, access));
    verdict = true;
    EXPECT_TRUE(S.IsOAuth2TokenValid(nullptr, access));
}

TEST_F(OAuth2Server, TheTokenCheckReadsEachFormOfHeaderLines)
{
    const std::string access = Exchange().Get("access_token");
    const struct {
        Lines Headers;
        bool Valid;
    } cases[] = {
        {{"GET /api HTTP/1.1", "Authorization: Bearer " + access}, true},
        {{"GET /api HTTP/1.1", "authorization: bearer " + access + " "}, true},
        {{":method=GET", ":path=/api", "authorization=Bearer " + access}, true},
        {{"GET /api HTTP/1.1", "Authorization: Bearer " + access.substr(0, 63)}, false},
        {{"GET /api HTTP/1.1", "Authorization: Basic " + access}, false},
        {{"GET /api HTTP/1.1", "Authorization: Bearer "}, false},
        {{"GET /api?access_token=" + access + " HTTP/1.1"}, false},
        {{"GET /api HTTP/1.1"}, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(S.IsOAuth2TokenValid(nullptr, c.Headers), c.Valid) << c.Headers.back();
}

TEST_F(OAuth2Server, ReadyMadeTokensAreAddedRemovedAndExpire)
{
    const auto now = std::chrono::system_clock::now();
    EXPECT_FALSE(S.AddToken("nobody", "t", "r", now + 1h));
    EXPECT_FALSE(S.AddToken("app", "t", "r", now - 1s));
    ASSERT_TRUE(S.AddToken("app", "kept", "kept-refresh", now + 1h));
    ASSERT_TRUE(S.AddToken("app", "short", "short-refresh", now + 1200ms));
    EXPECT_TRUE(S.IsOAuth2TokenValid(nullptr, std::string("kept")));
    EXPECT_TRUE(S.IsOAuth2TokenValid(nullptr, std::string("short")));
    const auto renewed = Token(RefreshBody("kept-refresh", ""));
    EXPECT_EQ(renewed.Get("token_type"), "Bearer") << renewed.Text;

    std::this_thread::sleep_for(1300ms);
    EXPECT_FALSE(S.IsOAuth2TokenValid(nullptr, std::string("short"))) << "refused once its lifetime passed";
    EXPECT_FALSE(S.RemoveToken("short")) << "and its grant is gone";
    EXPECT_TRUE(S.RemoveToken(renewed.Get("access_token")));
    EXPECT_FALSE(S.IsOAuth2TokenValid(nullptr, renewed.Get("access_token")));
    EXPECT_EQ(S.Requests().GetCount(), 0);
}

TEST_F(OAuth2Server, ApplicationsAreRegisteredOncePerName)
{
    std::string secret = "s", id = "i";
    EXPECT_FALSE(S.RegisterApp("app", "https://other.example/", secret, id));
    EXPECT_EQ(secret, "s");
    ASSERT_TRUE(S.RegisterApp("second", "https://second.example/", secret, id));
    EXPECT_EQ(id.size(), 32u);
    EXPECT_EQ(secret.size(), 32u);
    EXPECT_NE(id, Id);
    EXPECT_NE(secret, Secret);
    const auto app = S.GetApp("second");
    ASSERT_NE(app, nullptr);
    EXPECT_EQ(app->AppName, "second");
    EXPECT_EQ(app->RedirectURI, "https://second.example/");
    EXPECT_EQ(app->ExpiresIn, 3600);
    EXPECT_TRUE(app->RefreshToken);
    EXPECT_EQ(S.GetAppByClientId(id), app);
    EXPECT_EQ(S.GetAppByClientId(id.substr(1)), nullptr);
    EXPECT_EQ(S.GetAppByClientId(""), nullptr);
    S.GetApp("app")->ClientId = id;
    EXPECT_EQ(S.GetAppByClientId(id), app) << "the last application with that identifier";
    S.UnRegisterApp("second");
    EXPECT_EQ(S.GetApp("second"), nullptr);
    EXPECT_EQ(S.GetAppByClientId(id), S.GetApp("app"));
}

TEST_F(OAuth2Server, AGrantWhoseApplicationWentRaises)
{
    const std::string code = Code();
    S.UnRegisterApp("app");
    try {
        Post("/qel/oauth2/token", CodeBody(code));
        FAIL() << "no exception";
    } catch (const TqelWSException& e) {
        EXPECT_EQ(std::string(e.what()), "Application is not Assigned.");
    }
    EXPECT_EQ(Sent, 0);
}

// Who may open a WebSocket: every way an upgrade proves its client, in order, over real
// loopback connections; the session endpoint and its one-time identifiers; close codes set by
// the application; and what the traffic log keeps of the credentials.
#include "qelWebSocket_Server.h"
#include "support/RecordedServer.h"
#include "support/TempFolder.h"
#include "support/TestClient.h"
#include "support/Upgrade.h"

#include "platform/crypto/Digest.h"

#include <gtest/gtest.h>

#include <fstream>
#include <mutex>
#include <sstream>

using namespace std::chrono_literals;
using namespace qel;
using namespace qel::test;

namespace {

std::string Base64(const std::string& aText) { return platform::crypto::Base64Encode(platform::crypto::AsBytes(aText)); }

// A server that requires authentication and records what its events saw.
struct AuthServer : RecordedServer {
    AuthServer()
    {
        auto& auth = S.Authentication();
        auth.Enabled = true;
        auth.Basic.Enabled = true;
        auth.URL.Enabled = true;
        auth.AuthUsers = {"alice=S3cret:pass", "bob=hunter2"};
    }
    std::shared_ptr<TqelWSConnectionServer> Last()
    {
        const auto n = ConnectedCount();
        return n == 0 ? nullptr : ConnectionAt(n - 1);
    }
    bool HasError(const std::string& aText)
    {
        const auto errors = ErrorsNow();
        return std::find(errors.begin(), errors.end(), aText) != errors.end();
    }
};

// The answer head to an upgrade request, or what came before the server closed.
std::string Upgrade(std::uint16_t aPort, const std::string& aTarget, const std::string& aHeaders = {})
{
    TestClient client(aPort, false);
    client.Send("GET " + aTarget +
                " HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n" +
                aHeaders + "\r\n");
    return ReadResponseHead(client);
}

bool Upgraded(const std::string& aHead) { return aHead.rfind("HTTP/1.1 101 ", 0) == 0; }

std::string Get(std::uint16_t aPort, const std::string& aTarget)
{
    TestClient client(aPort, false);
    client.Send("GET " + aTarget + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    std::string answer;
    for (int i = 0; i < 200; ++i) {
        const auto got = client.Read(10ms);
        answer += got.Data;
        if (got.Closed)
            break;
    }
    return answer;
}

} // namespace

TEST(UpgradeAuthentication, EachWayAcceptsGoodCredentialsAndRefusesBadOnes)
{
    struct Case {
        const char* Name;
        std::string Target, Headers;
        bool Accepted;
        TwsAuthentication Type;
        std::string User;
    };
    const Case cases[] = {
        {"Basic", "/chat", "Authorization: Basic " + Base64("bob:hunter2") + "\r\n", true, authBasic, "bob"},
        {"Basic user name in another case", "/chat", "Authorization: Basic " + Base64("BOB:hunter2") + "\r\n", true,
         authBasic, "BOB"},
        {"Basic password in another case", "/chat", "Authorization: Basic " + Base64("bob:Hunter2") + "\r\n", false,
         authNone, ""},
        {"Basic password with a colon", "/chat", "Authorization: Basic " + Base64("alice:S3cret:pass") + "\r\n",
         false, authNone, ""},
        {"Basic not Base64", "/chat", "Authorization: Basic %%%\r\n", false, authNone, ""},
        {"Basic unknown user", "/chat", "Authorization: Basic " + Base64("eve:hunter2") + "\r\n", false, authNone,
         ""},
        {"Basic scheme in small letters", "/chat", "Authorization: basic " + Base64("bob:hunter2") + "\r\n", true,
         authBasic, "bob"},
        {"Basic inside another field's value", "/chat", "X-Foo: Authorization: Basic " + Base64("bob:hunter2") + "\r\n",
         false, authNone, ""},
        {"URL", "/qel/auth/url/bob/hunter2", "", true, authURL, "bob"},
        {"URL with more after the password", "/qel/auth/url/bob/hunter2/room?x=1", "", true, authURL, "bob"},
        {"URL percent-encoded", "/qel/auth/url/alice/S3cret%3Apass", "", true, authURL, "alice"},
        {"URL wrong password", "/qel/auth/url/bob/hunter3", "", false, authNone, ""},
        {"URL without a password", "/qel/auth/url/bob", "", false, authNone, ""},
        {"unknown scheme without a handler", "/chat", "Authorization: Token abc\r\n", false, authNone, ""},
        {"nothing at all", "/chat", "", false, authNone, ""},
        {"unknown one-time session", "/qel/auth/session/0123456789ABCDEF0123456789ABCDEF", "", false, authNone, ""},
    };
    AuthServer s;
    s.S.SetActive(true);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        const auto before = s.Last();
        const std::string head = Upgrade(s.Port, c.Target, c.Headers);
        EXPECT_EQ(Upgraded(head), c.Accepted) << head;
        if (!c.Accepted) {
            EXPECT_TRUE(head.empty()) << "refused before any answer: " << head;
            continue;
        }
        ASSERT_TRUE(WaitUntil([&] { return s.Last() != before; }));
        auto& auth = s.Last()->Authentication();
        EXPECT_TRUE(auth.Authenticated);
        EXPECT_EQ(auth.AuthType, c.Type);
        EXPECT_EQ(auth.User, c.User);
    }
    EXPECT_TRUE(s.HasError(std::string(kAuthenticationDenied)));
}

TEST(UpgradeAuthentication, SwitchedOffWaysFallThroughToTheNextOnes)
{
    AuthServer s;
    s.S.Authentication().Basic.Enabled = false;
    s.S.Authentication().URL.Enabled = false;
    std::vector<std::string> seen;
    s.S.SetOnUnknownAuthentication([&](TqelWSConnection*, const std::string& type, const std::string& data,
                                       std::string& user, std::string&, bool& ok) {
        seen.push_back(type + "|" + data);
        ok = type == "Basic";
        user = "from-handler";
    });
    s.S.SetActive(true);
    // Basic off: its header is an unknown scheme for the application.
    EXPECT_TRUE(Upgraded(Upgrade(s.Port, "/chat", "Authorization: Basic " + Base64("bob:hunter2") + "\r\n")));
    EXPECT_EQ(s.Last()->Authentication().User, "from-handler");
    // URL off: the path is not looked at; no header, no handler for OnAuthentication: refused.
    EXPECT_FALSE(Upgraded(Upgrade(s.Port, "/qel/auth/url/bob/hunter2")));
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0], "Basic|" + Base64("bob:hunter2"));
}

TEST(UpgradeAuthentication, ApplicationDecidesUnknownSchemesAndBareRequests)
{
    AuthServer s;
    s.S.SetOnUnknownAuthentication([](TqelWSConnection*, const std::string& type, const std::string& data,
                                      std::string& user, std::string& password, bool& ok) {
        ok = type == "Token" && data == "abc def";
        user = "token-user";
        password = "unused";
    });
    s.S.SetOnAuthentication([](TqelWSConnection*, const std::string& user, const std::string&, bool& ok) {
        // Called with empty credentials for a request that carries none.
        if (user.empty())
            ok = true;
    });
    s.S.SetActive(true);
    EXPECT_TRUE(Upgraded(Upgrade(s.Port, "/chat", "Authorization: Token abc def\r\n")));
    EXPECT_EQ(s.Last()->Authentication().User, "token-user");
    EXPECT_FALSE(Upgraded(Upgrade(s.Port, "/chat", "Authorization: Token wrong\r\n")));
    EXPECT_TRUE(Upgraded(Upgrade(s.Port, "/chat")));
}

TEST(UpgradeAuthentication, OnAuthenticationCanOverturnTheUserList)
{
    AuthServer s;
    s.S.SetOnAuthentication([](TqelWSConnection*, const std::string& user, const std::string& password, bool& ok) {
        if (user == "bob")
            ok = false; // the list said yes
        if (user == "carol" && password == "x")
            ok = true; // not in the list
    });
    s.S.SetActive(true);
    EXPECT_FALSE(Upgraded(Upgrade(s.Port, "/qel/auth/url/bob/hunter2")));
    EXPECT_TRUE(Upgraded(Upgrade(s.Port, "/qel/auth/url/carol/x")));
}

TEST(UpgradeAuthentication, AllowNonAuthLetsTheHandshakeThroughUnauthenticated)
{
    AuthServer s;
    s.S.Authentication().AllowNonAuth = true;
    s.S.SetActive(true);
    EXPECT_TRUE(Upgraded(Upgrade(s.Port, "/qel/auth/url/bob/wrong")));
    EXPECT_FALSE(s.Last()->Authentication().Authenticated);
}

TEST(UpgradeAuthentication, ACloseCodeOfTheApplicationFinishesTheHandshakeThenClosesWithIt)
{
    AuthServer s;
    s.S.SetOnAuthentication([](TqelWSConnection* c, const std::string&, const std::string&, bool&) {
        static_cast<TqelWSConnectionServer*>(c)->SetAuthenticationCloseCode(4001);
    });
    s.S.SetActive(true);
    TestClient client(s.Port, false);
    client.Send("GET /chat HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n");
    std::string wire;
    for (int i = 0; i < 200 && wire.find("\x88") == std::string::npos; ++i)
        wire += client.Read(10ms).Data;
    ASSERT_EQ(wire.rfind("HTTP/1.1 101 ", 0), 0u) << wire;
    const auto close = wire.find("\x88\x02");
    ASSERT_NE(close, std::string::npos);
    EXPECT_EQ(static_cast<unsigned char>(wire[close + 2]) << 8 | static_cast<unsigned char>(wire[close + 3]), 4001);
}

TEST(UpgradeAuthentication, SessionEndpointHandsOutOneTimeIdentifiersAndTheLogKeepsNoSecret)
{
    TempFolder folder;
    AuthServer s;
    s.S.LogFile().Enabled = true;
    s.S.LogFile().FileName = (folder / "traffic.log").string();
    s.S.SetOnTCPConnect([](TqelWSConnection* c, bool&) { c->SetProtocol("chat,other"); });
    s.S.SetActive(true);

    EXPECT_NE(Get(s.Port, "/qel/req/auth/session/bob/wrong").find("HTTP/1.1 404 Not Found"), std::string::npos);
    EXPECT_NE(Get(s.Port, "/qel/req/auth/session/bob").find("HTTP/1.1 404 Not Found"), std::string::npos);
    const std::string answer = Get(s.Port, "/qel/req/auth/session/bob/hunter2");
    ASSERT_EQ(answer.rfind("HTTP/1.1 200 ", 0), 0u) << answer;
    EXPECT_NE(answer.find("Content-Type: text/plain"), std::string::npos) << answer;
    const std::string body = answer.substr(answer.find("\r\n\r\n") + 4);
    const std::string id = body.substr(0, body.find("\r\n"));
    EXPECT_EQ(body, id + "\r\n\r\nchat,other\r\n");
    ASSERT_EQ(id.size(), 32u);
    EXPECT_EQ(id.find_first_not_of("0123456789ABCDEF"), std::string::npos) << id;

    EXPECT_TRUE(Upgraded(Upgrade(s.Port, "/qel/auth/session/" + id)));
    auto& auth = s.Last()->Authentication();
    EXPECT_EQ(auth.AuthType, authSession);
    EXPECT_EQ(auth.User, "bob");
    EXPECT_EQ(auth.Password, "hunter2");
    EXPECT_EQ(auth.SessionID(), id);
    EXPECT_FALSE(Upgraded(Upgrade(s.Port, "/qel/auth/session/" + id))) << "an identifier works once";
    EXPECT_EQ(s.S.AuthSessions().Count(), 0u);

    s.S.SetActive(false);
    std::ifstream in(folder / "traffic.log");
    std::stringstream log;
    log << in.rdbuf();
    ASSERT_NE(log.str().find("/qel/req/auth/session/bob/"), std::string::npos) << "the requests were logged";
    EXPECT_EQ(log.str().find(id), std::string::npos);
    EXPECT_EQ(log.str().find("hunter2"), std::string::npos);
}

TEST(AuthSessionList, IdentifiersExpireUnusedAndTheListIsBounded)
{
    TqelWSAuthSessionList shortLived(50ms, 100);
    shortLived.Add("A", "u", "p");
    shortLived.Add("A", "other", "other"); // one entry per identifier
    EXPECT_EQ(shortLived.Count(), 1u);
    std::this_thread::sleep_for(120ms);
    EXPECT_FALSE(shortLived.Take("A").has_value());

    TqelWSAuthSessionList small(10000ms, 3);
    for (const char* id : {"1", "2", "3", "4"})
        small.Add(id, id, "p");
    EXPECT_EQ(small.Count(), 3u);
    EXPECT_FALSE(small.Take("1").has_value()) << "the oldest went first";
    const auto four = small.Take("4");
    ASSERT_TRUE(four.has_value());
    EXPECT_EQ(four->User, "4");
    EXPECT_FALSE(small.Take("4").has_value());
    EXPECT_FALSE(small.Take("").has_value());
}

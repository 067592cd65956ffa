// Bearer tokens at the server: a JWT validator set on the server admits upgrades and HTTP
// requests that carry a good token and refuses the others, over real loopback connections.
#include "JWTTestTokens.h"
#include "qelWebSocket_Server.h"
#include "support/RecordedServer.h"
#include "support/TestClient.h"
#include "support/Upgrade.h"

#include <gtest/gtest.h>

using namespace std::chrono_literals;
using namespace qel;
using namespace qel::test;

namespace {

const std::string kSecret = "a shared secret of the tests";

struct JWTServer : RecordedServer {
    TqelHTTPComponentServer_JWT JWT;
    JWTServer()
    {
        JWT.JWTOptions().Algorithms.HS.Secret = kSecret;
        auto& auth = S.Authentication();
        auth.Enabled = true;
        auth.JWT.JWT = &JWT;
        S.SetOnCommandGet([](TqelWSConnection*, const platform::http::Request&, platform::http::Response& r) {
            r = platform::http::TextResponse(200, "inside");
        });
        S.SetActive(true);
    }
    // The validator goes before the server: its connections end first.
    ~JWTServer() { S.SetActive(false); }
};

std::string Exchange(std::uint16_t aPort, const std::string& aRequest)
{
    TestClient client(aPort, false);
    client.Send(aRequest);
    std::string answer;
    for (int i = 0; i < 300; ++i) {
        const auto got = client.Read(10ms);
        answer += got.Data;
        if (got.Closed)
            break;
    }
    return answer;
}

std::string UpgradeWith(std::uint16_t aPort, const std::string& aHeaders)
{
    TestClient client(aPort, false);
    client.Send("GET /chat HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n" +
                aHeaders + "\r\n");
    return ReadResponseHead(client);
}

} // namespace

TEST(BearerAuthentication, GoodTokensPassAndBadOnesAreRefusedOnUpgradesAndRequests)
{
    JWTServer s;
    const std::string good = MintHS(HS256Header(), ExpiringIn(3600), kSecret);
    struct Case {
        const char* Name;
        std::string Headers;
        bool Accepted;
    };
    const Case cases[] = {
        {"good token", "Authorization: Bearer " + good + "\r\n", true},
        {"scheme in lower case", "authorization: bearer " + good + "\r\n", true},
        {"tampered payload", "Authorization: Bearer " + TamperPayload(good) + "\r\n", false},
        {"expired", "Authorization: Bearer " + MintHS(HS256Header(), ExpiringIn(-5), kSecret) + "\r\n", false},
        {"another secret", "Authorization: Bearer " + MintHS(HS256Header(), ExpiringIn(60), "other") + "\r\n", false},
        {"alg none", "Authorization: Bearer " + B64(R"({"alg":"none"})") + "." + B64(ExpiringIn(60)) + ".\r\n",
         false},
        {"no token", "", false},
        {"empty bearer", "Authorization: Bearer \r\n", false},
        {"Basic instead", "Authorization: Basic Ym9iOmh1bnRlcjI=\r\n", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        EXPECT_EQ(UpgradeWith(s.Port, c.Headers).rfind("HTTP/1.1 101 ", 0) == 0, c.Accepted);
        const std::string answer = Exchange(s.Port, "GET /page HTTP/1.1\r\nHost: 127.0.0.1\r\n" + c.Headers + "\r\n");
        if (c.Accepted) {
            EXPECT_EQ(answer.rfind("HTTP/1.1 200 ", 0), 0u) << answer;
            EXPECT_NE(answer.find("inside"), std::string::npos);
        } else {
            EXPECT_EQ(answer.rfind("HTTP/1.1 401 ", 0), 0u) << answer;
            EXPECT_NE(answer.find("WWW-Authenticate: Bearer"), std::string::npos) << answer;
            EXPECT_NE(answer.find("Connection: close"), std::string::npos) << answer;
            EXPECT_EQ(answer.find("inside"), std::string::npos);
        }
    }
}

TEST(BearerAuthentication, ARefusedRequestEndsItsKeptAliveConnection)
{
    JWTServer s;
    s.S.SetKeepAlive(true);
    const std::string good = MintHS(HS256Header(), ExpiringIn(3600), kSecret);
    const std::string answer =
        Exchange(s.Port, "GET /a HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + good +
                             "\r\n\r\nGET /b HTTP/1.1\r\nHost: x\r\n\r\nGET /c HTTP/1.1\r\nHost: x\r\nAuthorization: "
                             "Bearer " + good + "\r\n\r\n");
    EXPECT_EQ(answer.rfind("HTTP/1.1 200 ", 0), 0u) << answer;
    EXPECT_NE(answer.find("HTTP/1.1 401 "), std::string::npos) << answer;
    EXPECT_EQ(answer.find("HTTP/1.1 200 ", 1), std::string::npos) << "nothing after the refusal: " << answer;
}

TEST(BearerAuthentication, AnOwnSchemeTheApplicationAcceptsPasses)
{
    JWTServer s;
    s.S.SetOnUnknownAuthentication([](TqelWSConnection*, const std::string& type, const std::string& data,
                                      std::string&, std::string&, bool& ok) { ok = type == "Key" && data == "42"; });
    EXPECT_EQ(Exchange(s.Port, "GET / HTTP/1.1\r\nHost: x\r\nAuthorization: Key 42\r\n\r\n").rfind("HTTP/1.1 200 ", 0),
              0u);
    EXPECT_EQ(Exchange(s.Port, "GET / HTTP/1.1\r\nHost: x\r\nAuthorization: Key 41\r\n\r\n").rfind("HTTP/1.1 401 ", 0),
              0u);
}

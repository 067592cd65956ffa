// Which request heads open a WebSocket: the head's fields as the request parser reads them
// (names without regard to case, values trimmed, token lists split at commas), never lines
// matched as text.
#include "qelWebSocket_Server.h"
#include "support/LoopbackServer.h"
#include "support/TestClient.h"

#include <gtest/gtest.h>

#include <atomic>

using namespace std::chrono_literals;
using qel::test::TestClient;
using qel::test::WaitUntil;

namespace {

// Ends its last line but not the head, so it can follow other fields.
constexpr const char* kKey = "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n";
// RFC 6455 section 1.3: the answer to that key.
constexpr const char* kAccept = "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n";

// One request as sent, with the name that failure messages show.
struct Head {
    const char* Name;
    std::string Request;
};

std::string Get(const std::string& aFields, const char* aVersion = "HTTP/1.1")
{
    // aFields must end with a line break of its own, because the one added here is the blank line
    // that closes the head. Text appended to the result is therefore body.
    return std::string("GET /chat ") + aVersion + "\r\nHost: 127.0.0.1\r\n" + aFields + "\r\n";
}

// The server's answer to a head: its status line and fields, or what came before it closed.
std::string AnswerTo(std::uint16_t aPort, const std::string& aRequest)
{
    // A new connection for each request, so that no answer is mixed with that of an earlier case.
    TestClient client(aPort, false);
    client.Send(aRequest);
    return client.ReadUntilSeen("\r\n\r\n", 5000ms);
}

struct Server {
    qel::TqelWebSocketHTTPServer S;
    std::uint16_t Port = qel::test::ListenOnLoopback(S);
    // Atomic because the server may raise the event on another thread than the test's.
    std::atomic<int> Connects{0};

    Server()
    {
        S.SetOnConnect([this](qel::TqelWSConnection*) { ++Connects; });
        S.SetActive(true);
    }
    // Stops the server while Connects still exists: it is declared after S and so destroyed before
    // it, and the handler writes to it.
    ~Server() { S.SetActive(false); }
};

} // namespace

TEST(UpgradeHeads, EverySpellingOfAnUpgradeOpensAWebSocket)
{
    const std::string key = kKey;
    const Head cases[] = {
        {"as usually sent", Get("Upgrade: websocket\r\nConnection: Upgrade\r\n" + key)},
        {"no space after the colon", Get("Upgrade:websocket\r\nConnection:Upgrade\r\n" + key)},
        {"names and values in other cases", Get("upgrade: WebSocket\r\nCONNECTION: upgrade\r\n" + key)},
        {"extra white space", Get("Upgrade: \t websocket  \r\nConnection:   Upgrade \r\n" + key)},
        {"connection options as a list", Get("Upgrade: websocket\r\nConnection: keep-alive, Upgrade\r\n" + key)},
        {"protocols as a list", Get("Upgrade: h2c,  websocket\r\nConnection: Upgrade,keep-alive\r\n" + key)},
        {"key field in lower case without a space",
         Get("Upgrade: websocket\r\nConnection: Upgrade\r\nsec-websocket-key:dGhlIHNhbXBsZSBub25jZQ==\r\n"
             "Sec-WebSocket-Version: 13\r\n")},
    };
    Server s;
    for (const auto& c : cases) {
        const std::string answer = AnswerTo(s.Port, c.Request);
        EXPECT_TRUE(answer.starts_with("HTTP/1.1 101 ")) << c.Name << ": " << answer;
        // The accept value is computed from the key, so it shows that the key field was read
        // correctly too, also in lower case and without a space.
        EXPECT_NE(answer.find(kAccept), std::string::npos) << c.Name << ": " << answer;
    }
    // The client can see its answer before the event has been counted, hence the wait for one
    // event per case.
    EXPECT_TRUE(WaitUntil([&] { return s.Connects.load() == static_cast<int>(std::size(cases)); }));
}

TEST(UpgradeHeads, HeadsThatDoNotAskForAWebSocketAreNoUpgrade)
{
    const std::string key = kKey;
    const std::string upgrade = "Upgrade: websocket\r\nConnection: Upgrade\r\n" + key;
    // Except where the fields stand in the body, these heads keep a valid key and version, so what
    // prevents the upgrade is the departure named in the case. The body case gives the exact
    // length of the upgrade text, so the parser has a complete request.
    const Head cases[] = {
        {"a POST", "POST /chat HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\n" + upgrade + "\r\n"},
        {"another protocol", Get("Upgrade: websocketx\r\nConnection: Upgrade\r\n" + key)},
        {"the token inside another", Get("Upgrade: not-websocket\r\nConnection: Upgrade\r\n" + key)},
        {"the field name inside another", Get("X-Upgrade: websocket\r\nConnection: Upgrade\r\n" + key)},
        {"no Upgrade field", Get("Connection: Upgrade\r\n" + key)},
        {"Connection without the upgrade option", Get("Upgrade: websocket\r\nConnection: close\r\n" + key)},
        {"HTTP/1.0", Get(upgrade, "HTTP/1.0")},
        {"the fields only in the body", Get("Content-Length: " + std::to_string(upgrade.size()) + "\r\n") + upgrade},
        {"a field line the parser refuses", Get(upgrade + "Bad Field: x\r\n")},
    };
    Server s;
    for (const auto& c : cases) {
        const std::string answer = AnswerTo(s.Port, c.Request);
        // Any other status passes, and so does a connection closed without an answer.
        EXPECT_FALSE(answer.starts_with("HTTP/1.1 101")) << c.Name << ": " << answer;
    }
    // Looks at the events as well as the answers: no head may have been reported as a connection.
    EXPECT_EQ(s.Connects.load(), 0);
}

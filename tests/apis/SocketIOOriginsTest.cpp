// The Socket.IO API's allowed origins over real loopback connections: polls, posts, WebSocket
// upgrades and event streams whose Origin matches none of them are answered 403 before anything
// else happens; requests without an Origin, and every request while the list is empty, pass.
#include "qelWebSocket_Server.h"
#include "qelWebSocket_Server_API_SocketIO.h"
#include "support/LoopbackServer.h"
#include "support/TestClient.h"

#include <gtest/gtest.h>

using namespace std::chrono_literals;

namespace qel::test {
namespace {

// Runs Shutdown from the most derived destructor, while the object is still whole; once a base
// destructor is running, overrides in this class can no longer be reached.
class OriginsAPI : public TqelWSServer_API_SocketIO {
public:
    ~OriginsAPI() override { Shutdown(); }
};

// Status stays 0 when the reply does not begin with an HTTP/1.1 status line, so a dropped
// connection matches none of the expected 200, 101 or 403.
struct Answer {
    int Status = 0;
    std::string Body;
};

// One request on its own connection; a 101 is answered once its head is in.
Answer Exchange(std::uint16_t aPort, const std::string& aRequest)
{
    TestClient client(aPort, false);
    client.Send(aRequest);
    std::string wire = client.ReadUntilSeen("\r\n\r\n", 2000ms);
    // An upgraded connection and an event stream stay open after their head, so reading on would
    // wait out the full two seconds. The stream is told from a poll's 200 by Cache-Control being
    // its first header.
    if (wire.rfind("HTTP/1.1 101", 0) != 0 && wire.rfind("HTTP/1.1 200 OK\r\nCache-Control", 0) != 0)
        wire += client.Read(2000ms).Data; // the rest, up to the close
    Answer answer;
    // "HTTP/1.1 " is nine characters long, so "HTTP/1.1 403 Forbidden" gives "403" at offset 9.
    if (wire.rfind("HTTP/1.1 ", 0) == 0)
        answer.Status = std::stoi(wire.substr(9, 3));
    const auto end = wire.find("\r\n\r\n");
    answer.Body = end == std::string::npos ? std::string() : wire.substr(end + 4);
    return answer;
}

// aOriginLine is either empty or a whole header line with its own line end: the "\r\n" added after
// it is the blank line that closes the head. The other request builders rely on the same rule.
std::string Upgrade(const std::string& aOriginLine)
{
    return "GET /socket.io/?EIO=3&transport=websocket HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
           "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n" +
           aOriginLine + "\r\n";
}

// Asks for the connection to be closed, which is what lets Exchange read the body up to the close.
std::string Poll(const std::string& aOriginLine)
{
    return "GET /socket.io/?EIO=3&transport=polling HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" +
           aOriginLine + "\r\n";
}

// The body "1:6" is one polling record, a length of 1 and the noop packet 6, and its three bytes
// match the Content-Length.
std::string Post(const std::string& aOriginLine, const std::string& aSid)
{
    return "POST /socket.io/?EIO=3&transport=polling&sid=" + aSid +
           " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nContent-Type: text/plain;charset=UTF-8\r\n"
           "Content-Length: 3\r\n" + aOriginLine + "\r\n1:6";
}

std::string EventStream(const std::string& aOriginLine)
{
    return "GET /events HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: text/event-stream\r\n" + aOriginLine + "\r\n";
}

class SocketIOOrigins : public ::testing::Test {
protected:
    TqelWebSocketHTTPServer S;
    // Needs S to be constructed already, so it has to stay declared after it.
    std::uint16_t Port = ListenOnLoopback(S);
    OriginsAPI Api;

    SocketIOOrigins()
    {
        S.FallBack().ServerSentEvents.Enabled = true;
        Api.SetServer(&S);
        S.SetActive(true);
    }
    ~SocketIOOrigins() override
    {
        // The server stops before the API is detached, and both happen before the members are
        // destroyed in reverse order, Api first.
        S.SetActive(false);
        Api.SetServer(nullptr);
    }
    // Opens a new session with a poll that carries no Origin, which passes whatever list is set.
    // The key with its quotes and colon is 7 characters and an id is 20; a reply without an id
    // gives an empty string.
    std::string Sid()
    {
        const auto body = Exchange(Port, Poll("")).Body;
        const auto at = body.find("\"sid\":\"");
        return at == std::string::npos ? std::string() : body.substr(at + 7, 20);
    }
};

TEST_F(SocketIOOrigins, RequestsFromOtherOriginsAre403BeforeAnythingElse)
{
    const std::string list = "https://app.example,https://*.trusted.example";
    struct Case {
        std::string Allowed, OriginLine, Origin; // Origin: as the line gives it
        bool Passes;
    } cases[] = {
        {"", "Origin: https://evil.example\r\n", "https://evil.example", true},
        {list, "", "", true},
        {list, "Origin: https://app.example\r\n", "https://app.example", true},
        {list, "ORIGIN:  https://APP.example \r\n", "https://APP.example", true},
        {list, "Origin: https://a.trusted.example\r\n", "https://a.trusted.example", true},
        {list, "Origin: https://evil.example\r\n", "https://evil.example", false},
        {list, "origin:https://app.example.evil\r\n", "https://app.example.evil", false},
        {list, "Origin: null\r\n", "null", false},
    };
    for (const auto& t : cases) {
        SCOPED_TRACE(t.Allowed + " / " + t.OriginLine);
        Api.SetOriginsAllowed(t.Allowed);
        // Sessions from earlier cases are still open, so the count is compared with its value just
        // before the poll.
        const auto sessions = Api.SessionCount();
        const auto poll = Exchange(Port, Poll(t.OriginLine));
        EXPECT_EQ(poll.Status, t.Passes ? 200 : 403);
        EXPECT_EQ(Api.SessionCount(), sessions + (t.Passes ? 1 : 0)) << "a refused poll opened a session";
        if (!t.Passes) {
            // The refusal repeats the origin as the client wrote it, without the header name or
            // the spaces around it.
            EXPECT_EQ(poll.Body, std::string(kSocketIOOriginRefused) + t.Origin);
        }
        // The post names a session that exists, so a 403 here comes from the Origin and not from
        // an unknown id.
        EXPECT_EQ(Exchange(Port, Post(t.OriginLine, Sid())).Status, t.Passes ? 200 : 403);
        EXPECT_EQ(Exchange(Port, Upgrade(t.OriginLine)).Status, t.Passes ? 101 : 403);
        EXPECT_EQ(Exchange(Port, EventStream(t.OriginLine)).Status, t.Passes ? 200 : 403);
    }
}

} // namespace
} // namespace qel::test

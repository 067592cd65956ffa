/*
 * Checks the opening handshake at two levels. The direct tests turn header lines into a parsed
 * request with Head and construct TqelWSHandShakeServer on it, where a refusal shows as an
 * exception that ErrorOf turns into text. The others start a server on loopback, write raw request
 * text through TestClient and compare the answer with what the event handlers recorded. Those
 * handlers run on connection threads, so their records are atomic or kept under a mutex. Options
 * and handlers are set before SetActive(true), and the client connects after it.
 */
#include "qelWebSocket_Protocol.h"
#include "qelWebSocket_Server.h"
#include "support/FreePort.h"
#include "support/LoopbackServer.h"
#include "support/TestClient.h"

#include "platform/http/RequestParser.h"

#include <atomic>
#include <gtest/gtest.h>

using namespace std::chrono_literals;
using qel::TqelWSConnectionServer;
using qel::TqelWSHandShakeServer;
using qel::test::FreePort;
using qel::test::TestClient;
using qel::test::WaitUntil;

namespace {

// A complete request head with `extra` appended behind the five base lines, so a case can add a
// header but not replace one. The base has no Sec-WebSocket-Version line.
std::vector<std::string> Request(std::initializer_list<std::string> extra)
{
    std::vector<std::string> lines = {"GET /chat HTTP/1.1", "Host: server.example.com", "Upgrade: websocket",
                                      "Connection: Upgrade", "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ=="};
    lines.insert(lines.end(), extra);
    return lines;
}

// The head the request parser makes of the lines.
qel::platform::http::Request Head(const std::vector<std::string>& lines)
{
    std::string text;
    for (const auto& line : lines)
        text += line + "\r\n";
    // The blank line ends the head; without it HeaderDone() would stay false.
    text += "\r\n";
    qel::platform::http::RequestParser parser;
    qel::platform::http::ParseStatus status{};
    parser.Put({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}, status);
    // EXPECT instead of ASSERT, because ASSERT returns without a value and does not compile in a
    // function that returns one.
    EXPECT_TRUE(parser.HeaderDone()) << text;
    return parser.Take();
}

// The constructor does the checking, so building the object is the whole test. An empty result
// means the head was accepted; exceptions of other types pass through and fail the calling test.
std::string ErrorOf(const std::vector<std::string>& lines)
{
    TqelWSConnectionServer c;
    try {
        TqelWSHandShakeServer h(c, Head(lines), 0ms);
    } catch (const qel::TqelWSException& e) {
        return e.what();
    }
    return {};
}

// A plain server on loopback; events on the connection threads.
struct Server {
    qel::TqelWebSocketHTTPServer S;
    // Initialised after S, which it needs; keep this declaration order.
    std::uint16_t Port = qel::test::ListenOnLoopback(S);
    std::atomic<int> Connects{0};
    std::mutex Lock;
    std::vector<std::string> Errors;

    Server()
    {
        S.SetOnConnect([this](qel::TqelWSConnection*) { ++Connects; });
        S.SetOnError([this](qel::TqelWSConnection*, const std::string& e) {
            std::lock_guard l(Lock);
            Errors.push_back(e);
        });
    }
    // Members are destroyed in reverse order, so Errors, Lock and Connects go before S. Stopping
    // the server first matters because its handlers use all three through `this`.
    ~Server() { S.SetActive(false); }
    std::vector<std::string> ErrorsNow()
    {
        // Returns a copy made under the lock, so a test can compare it while connection threads go
        // on adding errors.
        std::lock_guard l(Lock);
        return Errors;
    }
};

std::string Join(const std::vector<std::string>& lines)
{
    std::string text;
    for (const auto& l : lines)
        text += l + "\r\n";
    return text + "\r\n";
}

} // namespace

TEST(Handshake, AcceptValueOfTheSampleKey)
{
    // RFC 6455 section 1.3.
    EXPECT_EQ(TqelWSHandShakeServer::AcceptValue("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}

TEST(Handshake, RequestErrors)
{
    // An empty `error` means acceptance. Header names and values match in any case, and list
    // entries match as whole words: "websocketx" is not websocket and "Upgraded" is not Upgrade,
    // while "websocket, h2c" passes even without a Connection header.
    struct Case {
        std::vector<std::string> lines;
        std::string error;
    } cases[] = {
        {{"GET /chat HTTP/1.0", "Upgrade: websocket", "Sec-WebSocket-Key: x"}, "Error Decoding Header: GET"},
        {{"GET /chat HTTP/1.1", "Upgrade: h2c, websocketx", "Sec-WebSocket-Key: x"}, "Error Decoding Header: WebSocket"},
        {{"GET /chat HTTP/1.1", "Connection: Upgraded", "Sec-WebSocket-Key: x"}, "Error Decoding Header: Upgrade"},
        {{"GET /chat HTTP/1.1", "Upgrade: websocket, h2c", "Sec-WebSocket-Key: x"}, ""}, // a list that names it
        {{"GET /chat HTTP/1.1", "Connection: keep-alive", "Sec-WebSocket-Key: x"}, "Error Decoding Header: Upgrade"},
        {{"GET /chat HTTP/1.1", "Upgrade: websocket"}, "Error Decoding Header: WebSocket-Key"},
        {Request({"Sec-WebSocket-Version: 8"}), ""},
        {Request({}), ""},
        {{"GET /chat HTTP/1.1", "upgrade: WEBSOCKET", "connection: keep-alive, upgrade", "sec-websocket-key: k"}, ""},
        {{"GET /chat HTTP/1.1", "Upgrade:websocket", "Connection:Upgrade", "Sec-WebSocket-Key:k"}, ""},
    };
    for (const auto& t : cases)
        EXPECT_EQ(ErrorOf(t.lines), t.error) << t.lines[1];
}

TEST(Handshake, ParsedValuesAreTakenAsTheyStand)
{
    TqelWSConnectionServer c;
    TqelWSHandShakeServer h(c, Head(Request({"Origin: http://example.com", "Sec-WebSocket-Protocol: chat, superchat"})),
                            0ms);
    EXPECT_EQ(h.Get(), "/chat");
    EXPECT_EQ(h.Host(), "server.example.com");
    EXPECT_EQ(h.Origin(), "http://example.com");
    // The offer stays one string here, comma and blank included; it is not split into names.
    EXPECT_EQ(h.Protocols(), "chat, superchat");
    EXPECT_EQ(h.Specification(), qel::spRFC6455);
}

TEST(Handshake, HixieAnswerOfTheDraftSample)
{
    // draft-hixie-thewebsocketprotocol-76, section 1.3.
    TqelWSConnectionServer c;
    // The two numbered keys alone select Hixie-76: this head has neither an Upgrade nor a
    // Connection header.
    TqelWSHandShakeServer h(c,
                            Head({"GET /demo HTTP/1.1", "Sec-WebSocket-Key1: 4 @1  46546xW%0l 1 5",
                                  "Sec-WebSocket-Key2: 12998 5 Y3 1  .P00"}),
                            0ms);
    EXPECT_EQ(h.Specification(), qel::spHixie76);
    // A key's number is its digits divided by its count of spaces. "1 2" gives 12 / 1 = 12, but
    // "123" has no space and so no divisor. Construction and HixieAnswer() are both inside the
    // block, so a throw from either one passes.
    EXPECT_THROW(
        {
            TqelWSHandShakeServer bad(c, Head({"GET / HTTP/1.1", "Sec-WebSocket-Key1: 123", "Sec-WebSocket-Key2: 1 2"}),
                                      0ms);
            bad.HixieAnswer();
        },
        qel::TqelWSException);
}

TEST(Handshake, ServerAnswersSwitchingProtocolsAndAnnouncesTheConnection)
{
    Server s;
    s.S.SetActive(true);
    TestClient c(s.Port, false);
    c.Send(Join(Request({})));
    // The whole answer is compared, so the order of the headers and the server line are fixed too;
    // a new default header has to be added here.
    EXPECT_EQ(c.ReadUntilClosed(300ms),
              "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
              "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\nServer: qelWebSockets 4.5.3\r\n\r\n");
    // The announcement comes from a connection thread and may trail the answer the client has
    // already read, hence the wait.
    EXPECT_TRUE(WaitUntil([&] { return s.Connects == 1; }));
}

// The eight key bytes follow the blank line and belong to no header. Key2 stands before Key1 in
// the request, so the keys have to be found by name and not by position.
TEST(Handshake, HixieRequestGetsTheDigestBehindTheHead)
{
    Server s;
    s.S.SetActive(true);
    TestClient c(s.Port, false);
    // draft-hixie-thewebsocketprotocol-76 section 1.3 sample, with its eight key bytes.
    c.Send("GET /demo HTTP/1.1\r\nHost: example.com\r\nConnection: Upgrade\r\n"
           "Sec-WebSocket-Key2: 12998 5 Y3 1  .P00\r\nUpgrade: WebSocket\r\n"
           "Sec-WebSocket-Key1: 4 @1  46546xW%0l 1 5\r\nOrigin: http://example.com\r\n\r\n^n:ds[4U");
    const std::string answer = c.ReadUntilClosed(300ms);
    EXPECT_NE(answer.find("HTTP/1.1 101 WebSocket Protocol Handshake\r\n"), std::string::npos) << answer;
    EXPECT_NE(answer.find("Sec-WebSocket-Location: ws://example.com/demo\r\n"), std::string::npos) << answer;
    // Must stop the test here: with a 10-byte answer, size() - 16 would wrap to a huge offset and
    // substr would throw.
    ASSERT_GE(answer.size(), 16u) << answer;
    EXPECT_EQ(answer.substr(answer.size() - 16), "8jKS'y:G*Co,Wxa-") << answer;
}

TEST(Handshake, SubProtocolNegotiation)
{
    // With "chat" served, the offer "other, chat" is refused and the error lists each piece on its
    // own line, the blank before "chat" kept. "SUPERCHAT" matches "superchat" regardless of case,
    // and the connection then carries the client's spelling. No offer at all is accepted without a
    // sub-protocol.
    struct Case {
        std::string served, offered, chosen, error;
    } cases[] = {
        {"chat", "chat", "chat", ""},
        {"chat", "other, chat", "", "Error Protocol: other\r\n chat\r\n not supported."},
        {"chat", "chat, other", "chat", ""},
        {"", "chat", "", "Error Protocol: chat\r\n not supported."},
        {"chat,superchat", "SUPERCHAT", "SUPERCHAT", ""},
        {"chat", "", "", ""},
    };
    for (const auto& t : cases) {
        // A connection with a sub-protocol is announced to the protocol object serving it.
        qel::TqelWSProtocol served;
        // Declared before the server, which is given its address, so that it is destroyed after
        // the server.
        served.SetNotifyEvents(qel::neNoSync);
        served.SetProtocol(t.served);
        Server s;
        s.S.RegisterProtocol(&served);
        std::string chosen;
        std::mutex lock;
        const auto connected = [&](qel::TqelWSConnection* c) {
            std::lock_guard l(lock);
            // Stored before Connects rises, so a test that has seen the count reach 1 finds the
            // name in place.
            chosen = c->Protocol();
            ++s.Connects;
        };
        s.S.SetOnConnect(connected);
        served.SetOnConnect(connected);
        // Until the handshake ends the connection's protocol is the served list, so its errors go there too.
        served.SetOnError([&s](qel::TqelWSConnection*, const std::string& e) {
            std::lock_guard l(s.Lock);
            s.Errors.push_back(e);
        });
        // The served list has to be on the connection before the request is judged, so it is set
        // as soon as the TCP connection exists.
        s.S.SetOnTCPConnect([&](qel::TqelWSConnection* c, bool&) { c->SetProtocol(t.served); });
        s.S.SetActive(true);
        TestClient c(s.Port, false);
        // Without an offer a neutral header fills the slot, so the request has no
        // Sec-WebSocket-Protocol line at all, not an empty one.
        c.Send(Join(Request({t.offered.empty() ? "X-None: 1" : "Sec-WebSocket-Protocol: " + t.offered})));
        const auto got = c.Read(500ms);
        if (t.error.empty()) {
            EXPECT_NE(got.Data.find(" 101 "), std::string::npos) << t.offered;
            // The answer names a sub-protocol exactly when one was chosen.
            EXPECT_EQ(got.Data.find("Sec-WebSocket-Protocol") != std::string::npos, !t.chosen.empty()) << got.Data;
            EXPECT_TRUE(WaitUntil([&] { return s.Connects == 1; }));
            std::lock_guard l(lock);
            EXPECT_EQ(chosen, t.chosen) << t.offered;
        } else {
            EXPECT_TRUE(got.Closed) << t.offered;
            EXPECT_EQ(got.Data, "") << "no HTTP answer on a failed handshake";
            // Read without a wait, so this relies on the error being recorded before the client
            // sees the close.
            EXPECT_EQ(s.ErrorsNow(), std::vector<std::string>{t.error});
        }
    }
}

TEST(Handshake, OriginCheck)
{
    // An empty list admits every origin, and a request without an Origin header passes even when a
    // list is set. The star stands for a subdomain in one pattern and for a port in the other.
    struct Case {
        std::string allowed, originLine;
        bool passes;
    } cases[] = {
        {"", "Origin: http://evil.example", true},
        {"https://*.example.com,http://localhost:*", "X-No-Origin: 1", true},
        {"https://*.example.com,http://localhost:*", "Origin: https://app.example.com", true},
        {"https://*.example.com,http://localhost:*", "Origin: http://localhost:8080", true},
        {"https://*.example.com,http://localhost:*", "Origin: http://evil.example", false},
    };
    for (const auto& t : cases) {
        Server s;
        s.S.SecurityOptions().OriginsAllowed = t.allowed;
        s.S.SetActive(true);
        TestClient c(s.Port, false);
        c.Send(Join(Request({t.originLine})));
        const auto got = c.Read(500ms);
        EXPECT_EQ(got.Data.find(" 101 ") != std::string::npos, t.passes) << t.originLine;
        if (!t.passes) {
            // The text is fixed because just one case fails; another refused origin would need its
            // own message.
            EXPECT_EQ(s.ErrorsNow(), std::vector<std::string>{"Origin http://evil.example not allowed"});
        }
    }
}

TEST(Handshake, OnHandshakeMayEditTheResponse)
{
    Server s;
    s.S.SetOnHandshake([](qel::TqelWSConnection*, std::vector<std::string>& headers) {
        headers.push_back("X-Extra: yes");
    });
    s.S.SetActive(true);
    TestClient c(s.Port, false);
    c.Send(Join(Request({})));
    // Searching for the blank line as well proves that the added header is still inside the head
    // and is its last line.
    EXPECT_NE(c.ReadUntilClosed(300ms).find("X-Extra: yes\r\n\r\n"), std::string::npos);
}

TEST(Handshake, AuthenticationDeniedWithoutAnAuthenticationLayer)
{
    Server s;
    // Enabled is the sole setting changed, so nothing is there to accept the client and the
    // handshake ends in an error and a close.
    s.S.Authentication().Enabled = true;
    s.S.SetActive(true);
    TestClient c(s.Port, false);
    c.Send(Join(Request({})));
    EXPECT_TRUE(c.Read(1000ms).Closed);
    EXPECT_EQ(s.ErrorsNow(), std::vector<std::string>{"Authentication Denied"});
}

TEST(Handshake, SwitchedOffSpecificationIsDisconnectedAfterItsHandshake)
{
    Server s;
    s.S.Specifications().RFC6455 = false;
    s.S.SetActive(true);
    TestClient c(s.Port, false);
    c.Send(Join(Request({})));
    const auto got = c.Read(1000ms);
    // Both checks are needed: the client first gets a full 101 answer, and only then is the
    // connection closed.
    EXPECT_NE(got.Data.find(" 101 "), std::string::npos);
    EXPECT_TRUE(got.Closed) << "disconnected right after the handshake";
}

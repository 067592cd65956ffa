/*
 * Checks the state a single server connection keeps and the exact bytes it writes. Parsing,
 * subscription and queue tests use a bare connection without a socket; the others run over
 * loopback through Fixture, which accepts input of no known protocol on a chosen transport, so
 * that no HTTP handshake mixes into the compared output. The order is fixed: build the Fixture,
 * connect a TestClient to its port, then call Establish, which sends the first bytes and waits
 * until the connect handler has handed the connection over under the lock.
 */
#include "qelWebSocket_Server.h"
#include "support/FreePort.h"
#include "support/LoopbackServer.h"
#include "support/TestClient.h"

#include <atomic>
#include <gtest/gtest.h>
#include <mutex>

using namespace std::chrono_literals;
using qel::TqelWebSocketHTTPServer;
using qel::TqelWSConnection;
using qel::TqelWSConnectionServer;
using qel::test::FreePort;
using qel::test::TestClient;
using qel::test::WaitUntil;

namespace {

// A server whose unknown protocols are taken over with the transport a test chooses; the test
// then holds the established connection.
struct Fixture {
    TqelWebSocketHTTPServer S;
    std::uint16_t Port = qel::test::ListenOnLoopback(S);
    std::mutex Lock;
    // Set by the connect handler, so it is read under Lock. It is not cleared, so a fixture serves
    // one client: a second Establish could return the first connection.
    std::shared_ptr<TqelWSConnectionServer> Conn;
    std::vector<std::string> Subscribed;
    qel::TwsTransport FTransport;

    explicit Fixture(qel::TwsTransport transport, bool cleanDisconnect = true) : FTransport(transport)
    {
        S.Options().CleanDisconnect = cleanDisconnect;
        S.SetOnUnknownProtocol([transport](TqelWSConnection* c, bool& accept) {
            c->SetTransport(transport);
            accept = true;
        });
        S.SetOnConnect([this](TqelWSConnection* c) {
            std::lock_guard l(Lock);
            // The cast is unchecked and relies on this server's connections being
            // TqelWSConnectionServer objects. The shared pointer keeps the object alive for the
            // test after its socket closes.
            Conn = std::static_pointer_cast<TqelWSConnectionServer>(c->shared_from_this());
        });
        // Comes last, so that no client can arrive before the handlers and options are set.
        S.SetActive(true);
    }
    // The handlers use Lock and Conn, which are destroyed before S, so the server is stopped
    // first.
    ~Fixture() { S.SetActive(false); }

    // Connects a client, makes the server take it over and returns the server's connection.
    std::shared_ptr<TqelWSConnectionServer> Establish(TestClient& client)
    {
        // The first bytes make the server take the connection over; on a framed transport they
        // must be a harmless frame: an empty unmasked pong.
        client.Send(FTransport == qel::trpTCP ? std::string("hello") : std::string("\x8A\x00", 2));
        // EXPECT, because ASSERT works only in functions returning void. After a time-out the
        // function goes on and can return null, hence the check of conn below.
        EXPECT_TRUE(WaitUntil([&] {
            std::lock_guard l(Lock);
            return Conn != nullptr;
        }));
        std::shared_ptr<TqelWSConnectionServer> conn;
        {
            std::lock_guard l(Lock);
            conn = Conn;
        }
        // The connect event comes before the first bytes are read: a ping sent before the
        // establishing pong is read would be answered by it, and a pong that matches no ping
        // closes the connection.
        if (conn && FTransport == qel::trpRFC6455) {
            EXPECT_TRUE(WaitUntil([&] { return conn->LastPong() != qel::TqelDateTime{}; }));
        }
        return conn;
    }
};

// Makes unprintable frames readable in failure texts: bytes 88 02 become "88 02 ", with a space
// after each. The unsigned char keeps the index from turning negative for bytes of 0x80 and more.
std::string Hex(const std::string& bytes)
{
    static const char* digits = "0123456789ABCDEF";
    std::string out;
    for (unsigned char b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 15];
        out += ' ';
    }
    return out;
}

} // namespace

TEST(Connection, GuidIsStableAndUnique)
{
    TqelWSConnectionServer a, b;
    EXPECT_EQ(a.Guid().size(), 32u);
    EXPECT_EQ(a.Guid(), a.Guid());
    EXPECT_NE(a.Guid(), b.Guid());
    EXPECT_EQ(a.Guid().find_first_not_of("0123456789ABCDEF"), std::string::npos);
}

TEST(Connection, AddressesCountersAndUrlOfAnAcceptedConnection)
{
    Fixture f(qel::trpTCP);
    TestClient client(f.Port, false);
    auto c = f.Establish(client);
    EXPECT_EQ(c->IP(), "127.0.0.1");
    EXPECT_EQ(c->LocalPort(), f.Port);
    EXPECT_NE(c->Port(), 0u);
    EXPECT_EQ(c->IPVersion(), qel::ipV4);
    EXPECT_TRUE(c->Active());
    // The connect event may come before the protocol has taken the first bytes in.
    EXPECT_TRUE(WaitUntil([&] { return c->RecBytes() == 5; })) << c->RecBytes();
    c->WriteData(std::string("abc"));
    EXPECT_EQ(client.ReadUntilSeen("abc", 5s), "abc");
    // Raw TCP adds no framing, so the counts are the bare text: 5 bytes of "hello" in, 3 of "abc"
    // out. The counter may lag behind what the client has read, so it is polled.
    EXPECT_TRUE(WaitUntil([&] { return c->SendBytes() == 3; })) << c->SendBytes();
}

TEST(Connection, UrlComesFromTheRequestLine)
{
    // The URL is the second word of the request line or the value of a ":path=" line; a single
    // word without a path gives an empty URL.
    struct Case {
        std::vector<std::string> request;
        const char* url;
    } cases[] = {
        {{"GET /chat?room=1 HTTP/1.1", "Host: x"}, "/chat?room=1"},
        {{"POST /qel/xhr/ABC HTTP/1.1"}, "/qel/xhr/ABC"},
        {{":method=POST", ":path=/qel/xhr/DEF"}, "/qel/xhr/DEF"},
        {{"HELLO"}, ""},
    };
    for (const auto& t : cases) {
        TqelWSConnectionServer c;
        c.HeadersRequest() = t.request;
        EXPECT_EQ(c.URL(), t.url) << t.request.front();
    }
}

TEST(Connection, WriteBeforeTheConnectionIsEstablishedSendsNothing)
{
    TqelWSConnectionServer c;
    EXPECT_NO_THROW(c.WriteData(std::string("dropped")));
    EXPECT_NO_THROW(c.WriteData(std::vector<std::uint8_t>{1, 2, 3}));
    EXPECT_EQ(c.SendBytes(), 0);
}

TEST(Connection, SubscriptionsSplitStrictlyIgnoreCaseAndKeepFirstSpelling)
{
    TqelWSConnectionServer c;
    std::vector<std::string> joined, left;
    c.SetOnSubscription([&](TqelWSConnection*, const std::string& ch) { joined.push_back(ch); });
    c.SetOnUnSubscription([&](TqelWSConnection*, const std::string& ch) { left.push_back(ch); });
    // An empty channel counts as subscribed even before anything is joined.
    EXPECT_TRUE(c.Subscribed(""));
    // The five items are News, news, Sport and two empty ones. news and the second empty item
    // repeat earlier ones, so three joins are reported.
    c.DoSubscribe("News,news,Sport,,");
    EXPECT_EQ(joined, (std::vector<std::string>{"News", "Sport", ""}));
    EXPECT_EQ(c.Subscriptions(), (std::vector<std::string>{"News", "Sport", ""}));
    EXPECT_TRUE(c.Subscribed("NEWS"));
    EXPECT_TRUE(c.Subscribed("weather,sport"));
    EXPECT_FALSE(c.Subscribed("weather"));
    c.DoUnSubscribe("SPORT,weather");
    // The event carries the spelling of the argument, not the stored "Sport", and weather gives no
    // event because it was not subscribed.
    EXPECT_EQ(left, std::vector<std::string>{"SPORT"});
    EXPECT_FALSE(c.Subscribed("Sport"));
}

TEST(Connection, CloseSendsOneCloseFrameAndLeavesTheSocketOpen)
{
    // A frame is 88, the length 2 and the code in big-endian order: 03 E8 is 1000, 0F A0 is 4000.
    // For 1000 the test calls Close without a code, which covers the default.
    struct Case {
        std::uint32_t code;
        std::string frame;
    } cases[] = {{1000, std::string("\x88\x02\x03\xE8", 4)}, {4000, std::string("\x88\x02\x0F\xA0", 4)}};
    for (const auto& t : cases) {
        Fixture f(qel::trpRFC6455);
        TestClient client(f.Port, false);
        auto c = f.Establish(client);
        if (t.code == 1000)
            c->Close();
        else
            c->Close(t.code);
        EXPECT_EQ(Hex(client.ReadUntilClosed(300ms)), Hex(t.frame)) << t.code;
        EXPECT_TRUE(c->Disconnected());
        EXPECT_FALSE(client.ClosedByPeer(100ms)) << "the peer closes the socket";
    }
}

TEST(Connection, DisconnectClosesTheSocketOnceWithOrWithoutACloseFrame)
{
    for (bool clean : {true, false}) {
        Fixture f(qel::trpRFC6455, clean);
        TestClient client(f.Port, false);
        auto c = f.Establish(client);
        c->Disconnect();
        c->Disconnect(); // a close is already under way: nothing more happens
        const auto got = client.Read(1000ms);
        EXPECT_TRUE(got.Closed) << clean;
        // The data is compared as a whole, so a second frame from the repeated call would fail
        // here too.
        EXPECT_EQ(Hex(got.Data), clean ? Hex(std::string("\x88\x02\x03\xE8", 4)) : "") << clean;
    }
}

TEST(Connection, PingWithTimeOutAndRememberedPong)
{
    TqelWSConnectionServer c;
    EXPECT_FALSE(c.Ping("p1", 0)) << "a zero time-out returns at once";
    EXPECT_EQ(c.PendingPings().size(), 0u) << "a connection without transport sends nothing";
    EXPECT_NE(c.LastPing(), qel::TqelDateTime{});
    c.SetPong("p1");
    EXPECT_TRUE(c.Ping("p1", 50)) << "the earlier answer still matches";
}

TEST(Connection, PongsAreMatchedAgainstSentPingsInOrder)
{
    Fixture f(qel::trpRFC6455);
    TestClient client(f.Port, false);
    auto c = f.Establish(client);
    c->Ping("a");
    c->Ping("b");
    c->Ping("c");
    EXPECT_EQ(c->PendingPings().size(), 3u);
    // The literals are split because a hex escape takes in all hex digits after it: "\x01a" would
    // be the single byte 1A. Three frames of 3 bytes each give the 9.
    EXPECT_EQ(Hex(client.ReadUntilClosed(200ms)), Hex(std::string("\x89\x01" "a\x89\x01" "b\x89\x01" "c", 9)));
    EXPECT_TRUE(c->MatchPong("b"));
    EXPECT_EQ(c->PendingPings().size(), 1u) << "older pings are dropped with the matched one";
    EXPECT_EQ(c->Pong(), "b");
    EXPECT_FALSE(c->MatchPong("x"));
}

TEST(Connection, BecomingDisconnectedDiscardsQueuedItems)
{
    TqelWSConnectionServer c;
    qel::TqelWSQueueOptions q;
    // With this text queue level set, writes on a connection without a transport are held instead
    // of dropped.
    q.Text.Level = qel::qmLevel1;
    c.SetQueueOptions(q);
    c.WriteData(std::string("one"));
    c.WriteData(std::string("two"));
    EXPECT_TRUE(c.HasQueuedItems());
    c.SetDisconnected(true);
    EXPECT_FALSE(c.HasQueuedItems());
    c.WriteData(std::string("three"));
    EXPECT_FALSE(c.HasQueuedItems()) << "a closing connection queues nothing";
}

TEST(Connection, WriteAndWaitDataReturnsTheAnswerOrEmpty)
{
    Fixture f(qel::trpTCP);
    std::atomic<bool> answer{false};
    // Raw TCP input is reported as binary. The waiting call returns what the handler passes to
    // SetMsgReceived, "pong", not the bytes "reply" that came in.
    f.S.SetOnBinary([&](TqelWSConnection* c, const std::vector<std::uint8_t>&) {
        if (answer)
            c->SetMsgReceived("pong");
    });
    TestClient client(f.Port, false);
    auto c = f.Establish(client);
    EXPECT_EQ(c->WriteAndWaitData("ask", 0), "");
    answer = true;
    // WriteAndWaitData blocks the test's own thread, so a second one plays the client: it reads
    // the question for up to 100 ms, then answers well within the 2000 ms.
    std::thread peer([&] {
        client.ReadUntilClosed(100ms);
        client.Send("reply");
    });
    EXPECT_EQ(c->WriteAndWaitData("ask", 2000), "pong");
    peer.join();
}

TEST(ConnectionOutput, HttpWritersProduceExactBytes)
{
    struct Case {
        const char* name;
        std::function<void(TqelWSConnectionServer&)> write;
        std::string bytes;
    } cases[] = {
        {"status", [](auto& c) { c.DoSendResponseStatus(404, "Not Found"); }, "HTTP/1.1 404 Not Found\r\n\r\n"},
        {"redirect", [](auto& c) { c.DoSendRedirect("https://x/y"); },
         "HTTP/1.1 302 Moved Temporarily\r\nConnection: close\r\nLocation: https://x/y\r\n"
         "Server: qelWebSockets 4.5.3\r\n\r\n"},
        {"response", [](auto& c) { c.SendResponseHTTP("<p>hi</p>", "text/html"); },
         "HTTP/1.1 200 OK\r\nCache-Control: no-cache\r\nContent-Type: text/html\r\n"
         "Server: qelWebSockets 4.5.3\r\n\r\n<p>hi</p>"},
        {"response with Alt-Svc",
         [](auto& c) {
             c.SetAltSvc("Alt-Svc: h2=\":443\"");
             c.DoSendResponseHTTP({'x'}, "text/plain", 0, {"X-One: 1"});
         },
         "HTTP/1.1 200 OK\r\nCache-Control: no-cache\r\nContent-Type: text/plain\r\nAlt-Svc: h2=\":443\"\r\n"
         "X-One: 1\r\nServer: qelWebSockets 4.5.3\r\n\r\nx"},
    };
    for (const auto& t : cases) {
        Fixture f(qel::trpTCP);
        TestClient client(f.Port, false);
        auto c = f.Establish(client);
        t.write(*c);
        EXPECT_EQ(client.ReadUntilClosed(200ms), t.bytes) << t.name;
    }
}

TEST(ConnectionOutput, EventStreamWritesRepeatTheHeadAndPrefixPlainText)
{
    Fixture f(qel::trpSSE);
    TestClient client(f.Port, false);
    auto c = f.Establish(client);
    // "retry: 3000" passes unchanged, while the plain "hello" gets "data: " in front; the ping is
    // sent as an event named Ping.
    c->WriteData(std::string("retry: 3000"));
    c->WriteData(std::string("hello"));
    c->Ping("p");
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n"
                             "Cache-Control: no-cache, no-store, max-age=0, must-revalidate\r\n"
                             "Expires: Fri, 01 Jan 1990 00:00:00 GMT\r\nPragma: no-cache\r\nConnection: close\r\n\r\n";
    EXPECT_EQ(client.ReadUntilClosed(300ms),
              head + "retry: 3000\r\n\r\n" + head + "data: hello\r\n\r\n" + head + "event: Ping\ndata: p\r\n\r\n")
        << "each event ends with an empty line, so it is complete at once";
}

TEST(Connection, ProtocolFromUrlPicksTheFirstOfferedNameInThePath)
{
    struct Case {
        const char* offered;
        const char* path;
        const char* chosen;
    } cases[] = {
        {"chat,echo", "GET /app/ECHO/events HTTP/1.1", "echo"},
        {"chat,echo", "GET /chat/echo HTTP/1.1", "chat"},
        {"chat,echo", "GET /other HTTP/1.1", ""},
        {"", "GET /any HTTP/1.1", ""},
    };
    for (const auto& t : cases) {
        TqelWSConnectionServer c;
        c.SetProtocol(t.offered);
        c.HeadersRequest() = {t.path};
        // The call replaces the offered list by one choice. /app/ECHO/events matches echo
        // regardless of case and yields the offered spelling; without a match the protocol becomes
        // empty.
        c.DoProtocolFromURL();
        EXPECT_EQ(c.Protocol(), t.chosen) << t.path;
    }
}

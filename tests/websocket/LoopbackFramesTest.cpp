// Frames over real loopback sockets, after a real opening handshake: the server reads masked
// frames and writes unmasked ones.
#include "qelWebSocket_Server.h"
#include "FrameTestSupport.h"
#include "WireReading.h"
#include "support/FreePort.h"
#include "support/LoopbackServer.h"
#include "support/TestClient.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

using namespace std::chrono_literals;
using namespace qel;
using namespace qel::test;

namespace {

// Checks an RFC 6455 server over loopback byte by byte: hand-built client frames go in, and
// echoes, pongs and close frames are compared as they come back. Server's callbacks record the
// latest connection, the error texts and the disconnect code; nothing is served until Start, so a
// test sets MaxMessageSize or calls EchoEverything before it. Open then performs the handshake and
// waits for the connect callback to store Conn, which some tests use directly. Conn and Errors are
// guarded by Lock, while DisconnectCode is atomic.
struct Server {
    TqelWebSocketHTTPServer S;
    std::uint16_t Port = qel::test::ListenOnLoopback(S);
    std::mutex Lock;
    // Shared ownership keeps the connection object alive after its socket is gone, so a test can
    // still read the close reason from it.
    std::shared_ptr<TqelWSConnectionServer> Conn;
    std::vector<std::string> Errors;
    // -1 stands for no disconnect so far; a close code on the wire is an unsigned 16-bit number
    // and cannot be -1.
    std::atomic<int> DisconnectCode{-1};
    // Applied to a connection as it arrives and read without Lock, so it has to be set before
    // Start.
    std::int64_t MaxMessageSize = kWSDefaultMaxMessageSize;

    Server()
    {
        S.Options().CleanDisconnect = true;
        S.SetOnTCPConnect([this](TqelWSConnection* c, bool&) {
            static_cast<TqelWSConnectionServer*>(c)->SetMaxMessageSize(MaxMessageSize);
        });
        S.SetOnConnect([this](TqelWSConnection* c) {
            std::lock_guard l(Lock);
            // The cast is unchecked and relies on this server's connections being
            // TqelWSConnectionServer objects. A second connection would replace the first here.
            Conn = std::static_pointer_cast<TqelWSConnectionServer>(c->shared_from_this());
        });
        S.SetOnError([this](TqelWSConnection*, const std::string& text) {
            std::lock_guard l(Lock);
            Errors.push_back(text);
        });
        S.SetOnDisconnect([this](TqelWSConnection*, std::int32_t code) { DisconnectCode = code; });
    }
    void Start() { S.SetActive(true); }
    // The callbacks capture this, so the server stops before the members they write to are
    // destroyed.
    ~Server() { S.SetActive(false); }

    std::vector<std::string> ErrorsSeen()
    {
        std::lock_guard l(Lock);
        return Errors;
    }
    std::shared_ptr<TqelWSConnectionServer> Connection()
    {
        std::lock_guard l(Lock);
        return Conn;
    }
    // Left out by the tests for refused frames, so what they read is the server's own answer and
    // not an echo.
    void EchoEverything()
    {
        S.SetOnMessage([](TqelWSConnection* c, const std::string& text) { c->WriteData(text); });
        S.SetOnBinary([](TqelWSConnection* c, const Bytes& data) { c->WriteData(data); });
    }
};

// Connects and completes the opening handshake (RFC 6455 section 1.3 sample key).
std::unique_ptr<TestClient> Open(Server& s)
{
    auto client = std::make_unique<TestClient>(s.Port, false);
    client->Send("GET /chat HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                 "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n");
    std::string head;
    // One deadline covers the whole head, since a single Read may bring a part of it or nothing.
    const auto until = std::chrono::steady_clock::now() + 5000ms;
    while (head.find("\r\n\r\n") == std::string::npos && std::chrono::steady_clock::now() < until)
        head += client->Read(20ms).Data;
    EXPECT_EQ(head.rfind("HTTP/1.1 101 ", 0), 0u) << head;
    // Bytes behind the blank line would be used up here and be missing from the first frame a test
    // reads.
    EXPECT_TRUE(head.ends_with("\r\n\r\n")) << "nothing follows the answer: " << head;
    // The client may see the 101 before the connect callback has stored Conn, so the answer alone
    // does not make Connection() usable.
    EXPECT_TRUE(WaitUntil([&] { return s.Connection() != nullptr; }));
    return client;
}

} // namespace

TEST(LoopbackFrames, TextAndBinaryMessagesAreEchoedAsUnmaskedFrames)
{
    Server s;
    s.EchoEverything();
    s.Start();
    auto opened = Open(s);
    TestClient& client = *opened;
    Send(client, ClientFrame(0x81, "hello"));
    // In 81 05 the second byte is the length 5 with the mask bit clear; a masked echo would start
    // with 81 85.
    EXPECT_EQ(Hex(ReadFrames(client, 1).Wire), Hex(Join({FromHex("81 05"), ToBytes("hello")})));
    Send(client, ClientFrame(0x82, Bytes{0, 1, 2, 255}));
    EXPECT_EQ(Hex(ReadFrames(client, 1).Wire), "82 04 00 01 02 ff");
}

TEST(LoopbackFrames, OneMebibyteMessageArrivesWholeAcrossManyReads)
{
    Server s;
    s.EchoEverything();
    s.Start();
    auto opened = Open(s);
    TestClient& client = *opened;
    Bytes big(1 << 20);
    // i * 7 alone repeats after 256 bytes, so a lost or doubled block could go unnoticed. The
    // shifted term adds one per KiB: byte 0 is 0, while byte 1024 is 1, because 7168 is a multiple
    // of 256.
    for (std::size_t i = 0; i < big.size(); ++i)
        big[i] = static_cast<std::uint8_t>(i * 7 + (i >> 10));
    // Send may block while the socket buffers are full, so it gets its own thread and reading
    // starts without waiting for it.
    std::thread writer([&] { Send(client, ClientFrame(0x82, big)); });
    const auto echoed = ReadFrames(client, 1, 20000ms).Frames();
    // Joined before the first ASSERT, which could return from the test; destroying a joinable
    // std::thread ends the process.
    writer.join();
    ASSERT_EQ(echoed.size(), 1u);
    EXPECT_EQ(echoed[0].OpCode, 2);
    // 1 MiB exceeds 65535, so the length code is 127, which announces a 64-bit length.
    EXPECT_EQ(echoed[0].LengthCode, 127);
    EXPECT_TRUE(echoed[0].Payload == big);
}

TEST(LoopbackFrames, FragmentsSentSeparatelyWithAPingBetweenMakeOneMessage)
{
    Server s;
    s.EchoEverything();
    s.Start();
    auto opened = Open(s);
    TestClient& client = *opened;
    // 0x01 is text without FIN and opens a fragmented message; 0x00 continues it and 0x80 ends it.
    // Control frames such as the ping may come in between.
    Send(client, ClientFrame(0x01, "frag"));
    Send(client, ClientFrame(0x89, "are you there"));
    // The pong repeats the 13 bytes of the ping (0d) and has to arrive while the text message is
    // still incomplete.
    EXPECT_EQ(Hex(ReadFrames(client, 1).Wire), Hex(Join({FromHex("8a 0d"), ToBytes("are you there")})));
    Send(client, ClientFrame(0x00, "men"));
    Send(client, ClientFrame(0x80, "ted"));
    const auto frames = ReadFrames(client, 1).Frames();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(ToText(frames[0].Payload), "fragmented");
}

TEST(LoopbackFrames, ViolationSendsCloseWithCodeDropsTheSocketAndReportsTheText)
{
    Server s;
    s.Start();
    auto opened = Open(s);
    TestClient& client = *opened;
    // 0xC1 sets RSV1, which has no meaning here because Open offers no extension.
    Send(client, ClientFrame(0xC1, "compressed?"));
    // One frame is expected but two are asked for, so reading goes on to the close and a surplus
    // frame would show up in Wire.
    const auto r = ReadFrames(client, 2);
    // 03 ea is 3 * 256 + 234 = 1002, the protocol error code.
    EXPECT_EQ(Hex(r.Wire), "88 02 03 ea");
    EXPECT_TRUE(r.Closed);
    EXPECT_TRUE(WaitUntil([&] { return !s.ErrorsSeen().empty(); }));
    EXPECT_EQ(s.ErrorsSeen(), std::vector<std::string>{"Invalid value of RSV while no Extension Negotiated"});
}

TEST(LoopbackFrames, UnmaskedFrameFromABrowserSideIsRefused)
{
    Server s;
    s.Start();
    auto opened = Open(s);
    TestClient& client = *opened;
    Send(client, ClientFrame(0x81, "plain", false));
    const auto r = ReadFrames(client, 2);
    EXPECT_EQ(Hex(r.Wire), "88 02 03 ea");
    EXPECT_TRUE(r.Closed);
    EXPECT_TRUE(WaitUntil([&] { return !s.ErrorsSeen().empty(); }));
    EXPECT_EQ(s.ErrorsSeen(), std::vector<std::string>{"Message is not masked"});
}

TEST(LoopbackFrames, PeerCloseIsAnsweredWith1000AndItsCodeReported)
{
    Server s;
    s.Start();
    auto opened = Open(s);
    TestClient& client = *opened;
    // 0f a0 is 15 * 256 + 160 = 4000, and the rest is the reason. The literal is split because the
    // b of bye would otherwise count as another hex digit of the escape.
    Send(client, ClientFrame(0x88, std::string("\x0f\xa0" "bye", 5)));
    const auto r = ReadFrames(client, 2);
    // The answer carries 1000 (03 e8) instead of repeating the peer's 4000, which goes to the
    // disconnect callback.
    EXPECT_EQ(Hex(r.Wire), "88 02 03 e8");
    EXPECT_TRUE(r.Closed);
    EXPECT_TRUE(WaitUntil([&] { return s.DisconnectCode.load() == 4000; })) << s.DisconnectCode.load();
    EXPECT_EQ(s.Connection()->CloseReason(), "bye");
    EXPECT_TRUE(s.ErrorsSeen().empty());
}

TEST(LoopbackFrames, OversizedFrameIsRefusedWith1009FromItsHeader)
{
    Server s;
    // One less than the 1001 (03 e9) announced by the header below. There fe is the mask bit with
    // length code 126, so a 16-bit length follows, and the last four bytes are the masking key.
    s.MaxMessageSize = 1000;
    s.Start();
    auto opened = Open(s);
    TestClient& client = *opened;
    // Only the header of a 1001-byte frame: the answer cannot wait for the payload.
    Send(client, FromHex("82 fe 03 e9 37 fa 21 3d"));
    const auto r = ReadFrames(client, 2);
    EXPECT_EQ(Hex(r.Wire), "88 02 03 f1");
    EXPECT_TRUE(r.Closed);
    EXPECT_TRUE(WaitUntil([&] { return !s.ErrorsSeen().empty(); }));
    EXPECT_EQ(s.ErrorsSeen(), std::vector<std::string>{"Message too big"});
}

TEST(LoopbackFrames, FramesWrittenByManyThreadsNeverInterleave)
{
    Server s;
    s.Start();
    auto opened = Open(s);
    TestClient& client = *opened;
    auto conn = s.Connection();
    constexpr int kThreads = 4, kEach = 50;
    std::vector<std::thread> writers;
    // Length and letter identify a message: t = 2 and i = 3 give 40103 bytes of 'c'.
    for (int t = 0; t < kThreads; ++t)
        writers.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i)
                conn->WriteData(std::string(static_cast<std::size_t>(100 + t * 20000 + i), static_cast<char>('a' + t)));
        });
    // Reads before joining, so the server's output of about 6 MB can drain while the writers are
    // still at work.
    const auto frames = ReadFrames(client, kThreads * kEach, 20000ms).Frames();
    for (auto& w : writers)
        w.join();
    ASSERT_EQ(frames.size(), static_cast<std::size_t>(kThreads * kEach));
    // Holds the next i expected from each thread. Threads may overtake one another, but the
    // messages of one thread must keep their order.
    std::vector<int> next(kThreads, 0);
    for (const auto& f : frames) {
        ASSERT_FALSE(f.Payload.empty());
        const int t = f.Payload[0] - 'a';
        ASSERT_TRUE(t >= 0 && t < kThreads);
        EXPECT_EQ(f.Payload.size(), static_cast<std::size_t>(100 + t * 20000 + next[t]++));
        EXPECT_EQ(f.Payload.front(), f.Payload.back());
    }
}

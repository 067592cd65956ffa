// Hixie-76 over real loopback sockets, after a real opening handshake: frames split across
// writes, the close answer, what the server sends, broadcasts, and peers that misbehave.
#include "qelWebSocket_Server.h"
#include "FrameTestSupport.h"
#include "support/LoopbackServer.h"
#include "support/RecordedServer.h"
#include "support/TestClient.h"
#include "support/Upgrade.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

using namespace std::chrono_literals;
using namespace std::string_literals;
using namespace qel;
using namespace qel::test;

namespace {

// Plays a Hixie-76 client with hand-written bytes, where a text frame runs from 00 to ff, and
// checks the server's echoes, closes and broadcasts. Server adds recorded messages and disconnects
// to RecordedServer; Messages is guarded by the inherited Lock, and the two disconnect values are
// atomic. A test that needs replies calls Echo before SetActive(true). OpenHixie then completes
// the handshake and waits until the connection is counted, after which ConnectionAt can hand out
// the server's side of it.
struct Server : qel::test::RecordedServer {
    std::vector<std::string> Messages;
    std::atomic<int> Disconnects{0};
    // -1 tells no disconnect so far from a disconnect with code 0, which is what the closing tests
    // expect.
    std::atomic<int> LastDisconnectCode{-1};

    explicit Server(std::int64_t aMaxMessageSize = kWSDefaultMaxMessageSize)
    {
        // Captures the limit by value, because the constructor's parameter is gone by the time a
        // connection arrives.
        S.SetOnTCPConnect([aMaxMessageSize](TqelWSConnection* c, bool&) {
            static_cast<TqelWSConnectionServer*>(c)->SetMaxMessageSize(aMaxMessageSize);
        });
        S.SetOnMessage([this](TqelWSConnection*, const std::string& text) {
            std::lock_guard l(Lock);
            Messages.push_back(text);
        });
        S.SetOnDisconnect([this](TqelWSConnection*, std::int32_t code) {
            // Stored before the count goes up, so a test that has seen Disconnects change reads
            // the code that belongs to it.
            LastDisconnectCode = code;
            ++Disconnects;
        });
    }

    // Replaces the message callback set by the constructor, so it has to record the text as well
    // as send it back.
    void Echo()
    {
        S.SetOnMessage([this](TqelWSConnection* c, const std::string& text) {
            {
                std::lock_guard l(Lock);
                Messages.push_back(text);
            }
            // Runs after the inner block has released Lock, so a slow write does not hold up a
            // test that calls MessagesNow.
            c->WriteData(text);
        });
    }
    std::vector<std::string> MessagesNow()
    {
        std::lock_guard l(Lock);
        return Messages;
    }
};

// Data keeps what arrived before a close, so a caller can check the last output and the close
// together.
struct Received {
    std::string Data;
    bool Closed = false;
};

// Reads until at least `count` bytes arrived, the server closed, or the time-out passed.
Received ReadBytes(TestClient& client, std::size_t count, std::chrono::milliseconds timeout = 5000ms)
{
    Received r;
    const auto until = std::chrono::steady_clock::now() + timeout;
    // Data can end up longer than count, since whatever Read returned is added whole; a surplus
    // then shows up in the caller's comparison.
    while (r.Data.size() < count && !r.Closed && std::chrono::steady_clock::now() < until) {
        const auto got = client.Read(20ms);
        r.Data += got.Data;
        r.Closed = got.Closed;
    }
    return r;
}

std::string HexOf(const std::string& text)
{
    return Hex(ToBytes(text));
}

// The draft's own sample request with its eight key bytes; expects the 101 and the digest.
std::unique_ptr<TestClient> OpenHixie(Server& s)
{
    // Counted before connecting, so the wait below also works when other clients are already
    // connected.
    const std::size_t before = s.ConnectedCount();
    auto client = std::make_unique<TestClient>(s.Port, false);
    // The odd spacing and stray characters of the keys matter and must stay as they are: each
    // key's digits, read as one number, are divided by its count of spaces. Key1 gives 4146546015
    // / 5 = 829309203.
    client->Send("GET /demo HTTP/1.1\r\nHost: example.com\r\nConnection: Upgrade\r\n"
                 "Sec-WebSocket-Key2: 12998 5 Y3 1  .P00\r\nUpgrade: WebSocket\r\n"
                 "Sec-WebSocket-Key1: 4 @1  46546xW%0l 1 5\r\nOrigin: http://example.com\r\n\r\n^n:ds[4U");
    std::string answer = ReadResponseHead(*client);
    const auto headEnd = answer.find("\r\n\r\n");
    EXPECT_NE(headEnd, std::string::npos) << answer;
    // The head, the four bytes of its CR LF CR LF and the 16-byte MD5 digest. ReadResponseHead may
    // already have picked up part of the digest, so just the remainder is read below.
    const std::size_t whole = headEnd + 4 + 16;
    if (answer.size() < whole)
        answer += ReadBytes(*client, whole - answer.size()).Data;
    EXPECT_EQ(answer.rfind("HTTP/1.1 101 WebSocket Protocol Handshake\r\n", 0), 0u) << answer;
    EXPECT_EQ(answer.substr(headEnd + 4), "8jKS'y:G*Co,Wxa-") << "the digest and nothing behind it";
    EXPECT_TRUE(WaitUntil([&] { return s.ConnectedCount() == before + 1; }));
    return client;
}

// Sends each piece as a write of its own, giving the server time to read it alone.
void SendPieces(TestClient& client, std::initializer_list<std::string> pieces)
{
    for (const auto& piece : pieces) {
        client.Send(piece);
        // TCP keeps no write boundaries, so the pause makes separate reads likely but not certain;
        // the expected answers are the same either way.
        std::this_thread::sleep_for(20ms);
    }
}

} // namespace

TEST(LoopbackHixie76, FramesSplitAcrossWritesAreEchoedAsTextFrames)
{
    Server s;
    s.Echo();
    s.S.SetActive(true);
    auto client = OpenHixie(s);
    // The cuts fall inside the first text, between the two frames within one write, and right
    // before the last ff. The s suffix keeps the zero bytes, at which a plain C string would end.
    SendPieces(*client, {"\x00" "hel"s, "lo\xff\x00" "wor"s, "ld"s, "\xff"s});
    const std::string expected = "\x00" "hello\xff\x00" "world\xff"s;
    EXPECT_EQ(HexOf(ReadBytes(*client, expected.size()).Data), HexOf(expected));
    EXPECT_EQ(s.MessagesNow(), (std::vector<std::string>{"hello", "world"}));
    EXPECT_EQ(s.ConnectionAt(0)->Transport(), trpHixie76);
}

TEST(LoopbackHixie76, PeerCloseIsAnsweredAndTheSocketStaysOpen)
{
    Server s;
    s.Echo();
    s.S.SetActive(true);
    auto client = OpenHixie(s);
    // ff 00 is the closing handshake of this protocol. Sent as two writes, it makes the server
    // remember the ff until the 00 arrives.
    SendPieces(*client, {"\xff"s, "\x00"s});
    const auto answer = ReadBytes(*client, 2);
    EXPECT_EQ(HexOf(answer.Data), "ff 00");
    EXPECT_FALSE(answer.Closed);
    client->Send("\x00" "still open\xff"s);
    const std::string expected = "\x00" "still open\xff"s;
    const auto echoed = ReadBytes(*client, expected.size());
    EXPECT_EQ(HexOf(echoed.Data), HexOf(expected));
    EXPECT_FALSE(echoed.Closed);
    // The close was answered on the protocol level alone: no disconnect was reported and no close
    // code stored.
    EXPECT_EQ(s.Disconnects.load(), 0);
    EXPECT_EQ(s.ConnectionAt(0)->CloseCode(), 0u);
}

TEST(LoopbackHixie76, ServerSendsTextFramesOnlyAndPingsAreRecorded)
{
    Server s;
    s.S.SetActive(true);
    auto client = OpenHixie(s);
    const auto conn = s.ConnectionAt(0);
    // Neither this call nor the ping may put bytes on the wire. The text goes last, so anything
    // they sent would come ahead of it and break the comparison.
    conn->WriteData(ToBytes("binary"));
    conn->Ping("ping");
    conn->WriteData("hi"s);
    // Four bytes come and five are asked for, so a passing run waits out the whole 300 ms.
    const auto got = ReadBytes(*client, 5, 300ms); // one byte more than expected, if it came
    EXPECT_EQ(HexOf(got.Data), "00 68 69 ff");
    EXPECT_NE(conn->LastPing(), TqelDateTime{});
}

TEST(LoopbackHixie76, BroadcastsReachHixieAndRfc6455ConnectionsInTheirOwnFraming)
{
    Server s;
    s.S.SetActive(true);
    auto hixie = OpenHixie(s);
    auto rfc = UpgradedClient(s.Port);
    ASSERT_TRUE(WaitUntil([&] { return s.ConnectedCount() == 2; }));
    // The binary broadcast goes first: the RFC 6455 client gets it as 82 01 62, and a stray copy
    // on the Hixie connection would show ahead of the text.
    s.S.Broadcast(ToBytes("b"));
    s.S.Broadcast("all"s);
    EXPECT_EQ(HexOf(ReadBytes(*hixie, 5).Data), "00 61 6c 6c ff");
    EXPECT_EQ(HexOf(ReadBytes(*rfc, 8).Data), "82 01 62 81 03 61 6c 6c");
}

TEST(LoopbackHixie76, ServerCloseDropsTheSocketWithoutAFrame)
{
    Server s;
    s.S.SetActive(true);
    auto client = OpenHixie(s);
    s.ConnectionAt(0)->Close();
    // Asks for a byte that must not come, so the read ends with the close.
    const auto got = ReadBytes(*client, 1);
    EXPECT_TRUE(got.Closed);
    EXPECT_EQ(HexOf(got.Data), "");
    EXPECT_TRUE(WaitUntil([&] { return s.Disconnects.load() == 1; }));
    EXPECT_EQ(s.LastDisconnectCode.load(), 0);
}

TEST(LoopbackHixie76, TextPastTheMaximumClosesWithMessageTooBig)
{
    // The text sent below has 11 characters, 0 to 9 and A, one more than this limit.
    Server s(10);
    s.S.SetActive(true);
    auto client = OpenHixie(s);
    // The frame never ends: the bound decides, not its 0xFF.
    client->Send("\x00" "0123456789A"s);
    const auto got = ReadBytes(*client, 1);
    EXPECT_TRUE(got.Closed);
    EXPECT_EQ(HexOf(got.Data), "") << "no close frame exists for this";
    EXPECT_TRUE(WaitUntil([&] { return !s.ErrorsNow().empty(); }));
    EXPECT_EQ(s.ErrorsNow(), std::vector<std::string>{"Message too big"});
    // The text is not delivered in a shortened form either.
    EXPECT_TRUE(s.MessagesNow().empty());
    EXPECT_TRUE(WaitUntil([&] { return s.Disconnects.load() == 1; }));
    EXPECT_EQ(s.LastDisconnectCode.load(), 0);
}

TEST(LoopbackHixie76, APeerGoneInsideAFrameDeliversNothingWhileOthersAreServed)
{
    Server s;
    s.Echo();
    s.S.SetActive(true);
    auto gone = OpenHixie(s);
    gone->Send("\x00" "never finished"s);
    auto other = OpenHixie(s);
    other->Send("\x00" "b\xff"s);
    EXPECT_EQ(HexOf(ReadBytes(*other, 3).Data), "00 62 ff");
    // Closed after the other client has its echo, so the unfinished frame was still pending while
    // that client was served.
    gone.reset();
    EXPECT_TRUE(WaitUntil([&] { return s.Disconnects.load() == 1; }));
    EXPECT_EQ(s.MessagesNow(), std::vector<std::string>{"b"});
    EXPECT_TRUE(s.ErrorsNow().empty());
}

TEST(LoopbackHixie76, APeerThatReadsNothingIsClosedAtItsBound)
{
    constexpr std::size_t kBound = 256 * 1024;
    Server s;
    s.S.Options().MaxWriteBufferSize = kBound;
    s.S.SetActive(true);
    auto stuck = OpenHixie(s);
    const auto conn = s.ConnectionAt(0);
    const std::string message(64 * 1024, 't');
    std::size_t sent = 0, most = 0;
    // The loop ends when the connection is seen closed, when WriteData throws, or after 2000
    // messages, which counts as a failure below.
    while (conn->TCPConnection()->Connected() && sent < 2000) {
        try {
            conn->WriteData(message);
        } catch (const std::exception&) {
            break; // the connection is already closing
        }
        ++sent;
        // Sampled after each write that did not throw, so it is the largest backlog seen between
        // writes and not an exact peak.
        most = std::max(most, conn->TCPConnection()->QueuedBytes());
    }
    EXPECT_LT(sent, 2000u) << "the stuck peer was never closed";
    // The queue may pass the bound by one framed message: 262144 + 65536 + 2 bytes for 00 and ff,
    // or 327682.
    EXPECT_LE(most, kBound + message.size() + 2);
    EXPECT_TRUE(WaitUntil([&] {
        const auto errors = s.ErrorsNow();
        return !errors.empty() && errors.front().find("bytes would wait to be sent") != std::string::npos;
    })) << (s.ErrorsNow().empty() ? "" : s.ErrorsNow().front());
    EXPECT_TRUE(stuck->ClosedByPeer(5000ms));
}

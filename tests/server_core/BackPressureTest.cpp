// Peers that misbehave: one that stops reading, one that never finishes its request head, one
// that splits it, many that come and go. Nobody else may wait for them, and nothing they
// leave behind may stay.
#include "qelWebSocket_Server.h"
#include "support/LoopbackServer.h"
#include "support/RecordedServer.h"
#include "support/TestCertificate.h"
#include "support/TestClient.h"
#include "support/Upgrade.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <thread>

using namespace std::chrono_literals;
using qel::TqelWebSocketHTTPServer;
using qel::TqelWSConnection;
using qel::TqelWSConnectionServer;
using qel::test::ReadResponseHead;
using qel::test::TestClient;
using qel::test::UpgradedClient;
using qel::test::WaitUntil;

namespace {

const std::string kUpgrade = "GET /chat HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                             "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";

struct Server : qel::test::RecordedServer {
    explicit Server(bool tls = false)
    {
        if (tls) {
            const auto& cert = qel::test::SharedTestCertificate();
            S.SSLOptions().CertFile = S.SSLOptions().KeyFile = cert.CombinedFile;
            S.SetSSL(true);
        }
    }
};

std::size_t OpenDescriptors()
{
    return static_cast<std::size_t>(
        std::distance(std::filesystem::directory_iterator("/proc/self/fd"), std::filesystem::directory_iterator{}));
}

bool HasErrorContaining(const std::vector<std::string>& errors, const std::string& part)
{
    return std::any_of(errors.begin(), errors.end(), [&](const std::string& e) { return e.find(part) != e.npos; });
}

// Drains a client on a thread of its own, counting what it got.
class Drain {
public:
    explicit Drain(TestClient& c)
        : FThread([this, &c] {
              while (!FStop)
                  FBytes += c.Read(5ms).Data.size();
          })
    {
    }
    ~Drain()
    {
        FStop = true;
        FThread.join();
    }
    std::size_t Bytes() const { return FBytes.load(); }

private:
    std::atomic<bool> FStop{false};
    std::atomic<std::size_t> FBytes{0};
    std::thread FThread;
};

} // namespace

// Broadcasts go on while one peer reads nothing: its queue stays within the bound until it is
// closed with the reason, the reading peer gets every broadcast, and a fresh client is served
// at once meanwhile.
class StuckPeer : public ::testing::TestWithParam<bool> {};

TEST_P(StuckPeer, IsClosedAtItsBoundWhileOthersAreServed)
{
    constexpr std::size_t kBound = 1024 * 1024;
    const bool tls = GetParam();
    Server s(tls);
    s.S.Options().MaxWriteBufferSize = kBound;
    s.S.SetActive(true);
    auto stuck = UpgradedClient(s.Port, tls);
    auto reader = UpgradedClient(s.Port, tls);
    ASSERT_TRUE(WaitUntil([&] { return s.ConnectedCount() == 2; }));
    const auto stuckConn = s.ConnectionAt(0);
    const auto readerConn = s.ConnectionAt(1);
    const std::string message(64 * 1024, 'b');
    std::size_t sent = 0, most = 0;
    bool checkedFresh = false;
    {
        Drain drain(*reader);
        while (stuckConn->TCPConnection()->Connected() && sent < 2000) {
            // Paced by the reading peer, which must never come near its own bound.
            ASSERT_TRUE(WaitUntil([&] { return readerConn->TCPConnection()->QueuedBytes() < kBound / 4; }));
            s.S.Broadcast(message);
            ++sent;
            most = std::max(most, stuckConn->TCPConnection()->QueuedBytes());
            if (!checkedFresh && most > 0) { // the stuck peer's socket buffers are full
                checkedFresh = true;
                const auto start = std::chrono::steady_clock::now();
                auto fresh = UpgradedClient(s.Port, tls);
                // Held up, it would wait for the stuck peer (seconds); sanitizer builds on a busy
                // machine take well under this for a handshake.
                EXPECT_LT(std::chrono::steady_clock::now() - start, 3s) << "a fresh client is not held up";
            }
        }
        EXPECT_TRUE(WaitUntil([&] { return drain.Bytes() >= sent * message.size(); }, 20s))
            << drain.Bytes() << " of " << sent * message.size();
    }
    EXPECT_TRUE(checkedFresh);
    EXPECT_LT(sent, 2000u) << "the stuck peer was never closed";
    EXPECT_LE(most, kBound + message.size() + 16);
    EXPECT_TRUE(WaitUntil([&] { return HasErrorContaining(s.ErrorsNow(), "bytes would wait to be sent"); }));
    EXPECT_TRUE(stuck->ClosedByPeer(5000ms));
}

INSTANTIATE_TEST_SUITE_P(PlainAndTls, StuckPeer, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Tls" : "Plain"; });

TEST(BackPressure, APeerThatTakesNothingIsClosedAfterTheWriteTimeOut)
{
    Server s;
    s.S.Options().WriteTimeOut = 300;
    s.S.SetActive(true);
    auto stuck = UpgradedClient(s.Port);
    ASSERT_TRUE(WaitUntil([&] { return s.ConnectedCount() == 1; }));
    const std::string message(1024 * 1024, 'w');
    for (int i = 0; i < 12 && s.ConnectionAt(0)->TCPConnection()->Connected(); ++i)
        s.ConnectionAt(0)->WriteData(message);
    EXPECT_TRUE(WaitUntil([&] { return HasErrorContaining(s.ErrorsNow(), "write time-out"); }, 10s));
}

// The head arrives in three segments 50 ms apart: it is classified once, when complete.
TEST(BackPressure, AnUpgradeHeadSplitIntoSegmentsIsAnswered101)
{
    for (bool tls : {false, true}) {
        Server s(tls);
        s.S.SetActive(true);
        TestClient c(s.Port, tls);
        const std::size_t a = 12, b = kUpgrade.size() / 2; // inside the request line, then a field
        c.Send(kUpgrade.substr(0, a));
        std::this_thread::sleep_for(50ms);
        c.Send(kUpgrade.substr(a, b - a));
        std::this_thread::sleep_for(50ms);
        c.Send(kUpgrade.substr(b));
        EXPECT_EQ(ReadResponseHead(c).rfind("HTTP/1.1 101 ", 0), 0u) << "tls " << tls;
    }
}

// The first request of a connection, and a later one on a kept-alive connection.
TEST(BackPressure, AHeadThatNeverEndsIsAnswered408AtTheDeadline)
{
    for (bool second : {false, true}) {
        Server s;
        s.S.SetKeepAlive(true);
        s.S.SetActive(true);
        TestClient c(s.Port, false);
        if (second) {
            c.Send("GET /first HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
            EXPECT_EQ(ReadResponseHead(c).rfind("HTTP/1.1 404 ", 0), 0u);
            c.Read(100ms); // the rest of the answer
        }
        c.Send("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n");
        const auto start = std::chrono::steady_clock::now();
        const auto answer = c.Read(20s);
        EXPECT_TRUE(answer.Closed) << second;
        EXPECT_EQ(answer.Data.rfind("HTTP/1.1 408 ", 0), 0u) << answer.Data;
        EXPECT_GE(std::chrono::steady_clock::now() - start, 9s) << "not before the deadline";
    }
}

TEST(BackPressure, AHeadLargerThan64KiBIsAnswered431)
{
    Server s;
    s.S.SetActive(true);
    TestClient c(s.Port, false);
    std::string head = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    while (head.size() < 70 * 1024)
        head += "X-Filler: " + std::string(100, 'f') + "\r\n";
    std::thread writer([&] {
        try {
            c.Send(head + "\r\n");
        } catch (...) {
        }
    });
    const auto answer = c.Read(10s);
    writer.join();
    EXPECT_EQ(answer.Data.rfind("HTTP/1.1 431 ", 0), 0u) << answer.Data.substr(0, 40);
}

TEST(BackPressure, AClosingConnectionWhosePeerNeverAnswersIsDroppedAfterAGrace)
{
    Server s;
    s.S.SetActive(true);
    auto c = UpgradedClient(s.Port);
    ASSERT_TRUE(WaitUntil([&] { return s.ConnectedCount() == 1; }));
    s.ConnectionAt(0)->Close();
    EXPECT_TRUE(c->ClosedByPeer(10s)) << "the server does not wait for ever";
}

// Each kind of connection, ended by the peer in each way, gives back its descriptors, with
// the delayed release on and off.
TEST(BackPressure, DescriptorsComeBackAfterChurn)
{
    for (bool delayedRelease : {true, false}) {
        Server s;
        s.S.Optimizations().ConnectionsFree.Enabled = delayedRelease;
        s.S.FallBack().ServerSentEvents.Enabled = true;
        s.S.SetActive(true);
        const std::size_t before = OpenDescriptors();
        for (int i = 0; i < 2000; ++i) {
            TestClient c(s.Port, false);
            switch (i % 4) {
            case 0: // WebSocket closed with a close frame
                c.Send(kUpgrade);
                ReadResponseHead(c);
                c.Send(std::string("\x88\x82\x00\x00\x00\x00\x03\xe8", 8));
                c.ClosedByPeer(2000ms);
                break;
            case 1: // WebSocket dropped
                c.Send(kUpgrade);
                ReadResponseHead(c);
                break;
            case 2: // HTTP request
                c.Send("GET /none HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
                c.ClosedByPeer(2000ms);
                break;
            case 3: // event stream
                c.Send("GET /events HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: text/event-stream\r\n\r\n");
                ReadResponseHead(c);
                break;
            }
        }
        EXPECT_TRUE(WaitUntil([&] { return s.S.Count() == 0; }, 20s)) << s.S.Count();
        EXPECT_TRUE(WaitUntil([&] { return OpenDescriptors() <= before; }, 10s))
            << OpenDescriptors() << " open, " << before << " before; delayed release " << delayedRelease;
    }
}

TEST(BackPressure, StopFinishesQuicklyWhilePeersAreStuck)
{
    Server s;
    s.S.SetActive(true);
    std::vector<std::unique_ptr<TestClient>> stuck;
    for (int i = 0; i < 8; ++i)
        stuck.push_back(UpgradedClient(s.Port));
    TestClient halfHead(s.Port, false);
    halfHead.Send("GET / HTTP/1.1\r\nHost: x\r\n");
    ASSERT_TRUE(WaitUntil([&] { return s.ConnectedCount() == 8; }));
    const std::string message(1024 * 1024, 's');
    for (int i = 0; i < 8; ++i)
        s.S.Broadcast(message);
    const auto start = std::chrono::steady_clock::now();
    s.S.SetActive(false);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    EXPECT_EQ(s.S.Count(), 0);
}

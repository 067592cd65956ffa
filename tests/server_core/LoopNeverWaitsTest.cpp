// An event loop never waits for the main thread. While the main thread is behind (stuck in a
// handler, its queue at the bound), the peer that fills the queue stops being read and another
// peer on the same loop is still answered; the first peer's messages all arrive, in order, once
// the main thread goes on.
#include "qelWebSocket_Server.h"
#include "platform/gui/RunLoopDispatcher.h"
#include "support/LoopbackServer.h"
#include "support/TestClient.h"
#include "support/Upgrade.h"
#include "websocket/FrameTestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace qel::test {
namespace {

constexpr std::size_t kBound = 8;
constexpr std::size_t kMessages = 300;
// How soon the other peer must be answered to count as not stalled (not a speed goal).
constexpr auto kAnswered = 1000ms;
// The longest the main thread stays in the first handler when nobody lets it go.
constexpr auto kHandlerHeld = 5s;
constexpr auto kLongWait = 60s;

const std::string kUpgrade = "GET /chat HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                             "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";

// Runs the main thread's queue until done() holds or the time is up; returns done().
bool PumpUntil(platform::gui::RunLoopDispatcher& aMain, const std::function<bool()>& aDone)
{
    const auto until = Clock::now() + kLongWait;
    while (!aDone() && Clock::now() < until)
        aMain.RunFor(10ms);
    return aDone();
}

struct ModeCase {
    const char* Name;
    TwsNotifyEvent Mode;
    // Events the main thread's queue holds at least once the flooding peer has been paused.
    std::size_t QueuedWhenHeld;
};

void PrintTo(const ModeCase& aCase, std::ostream* aOut)
{
    *aOut << aCase.Name;
}

// What the other peer saw while the main thread was held.
struct OtherPeer {
    std::string Head;
    std::string Pong;
    std::string Echo;
};

class LoopNeverWaits : public ::testing::TestWithParam<ModeCase> {
protected:
    LoopNeverWaits() { platform::gui::SetMainDispatcher(&Main); }
    ~LoopNeverWaits() override
    {
        Release();
        if (Peer.joinable())
            Peer.join();
        if (Flood.joinable())
            Flood.join();
        S.SetActive(false);
        platform::gui::SetMainDispatcher(nullptr);
    }

    // One event loop, a small queue bound; the first text of the flooding peer keeps the main
    // thread in its handler until released.
    void Start()
    {
        Port = ListenOnLoopback(S);
        S.SetNotifyEvents(GetParam().Mode);
        S.IOHandlerOptions().IOHandlerType = iohIOCP;
        S.IOHandlerOptions().IOCP.IOCPThreads = 1;
        S.SetPendingEventBounds(kBound, 0);
        S.SetOnMessage([this](TqelWSConnection* c, const std::string& t) { OnMessage(c, t); });
        S.SetOnConnect([this](TqelWSConnection* c) {
            std::lock_guard l(Lock);
            if (!First)
                First = std::static_pointer_cast<TqelWSConnection>(c->shared_from_this());
        });
        S.SetActive(true);
    }
    void OnMessage(TqelWSConnection* aConnection, const std::string& aText)
    {
        if (aText == "b") {
            aConnection->WriteData(aText);
            return;
        }
        if (Flooded.empty()) {
            InHandler = true;
            std::unique_lock l(Lock);
            Released.wait_for(l, kHandlerHeld, [this] { return Free; });
        }
        Flooded.push_back(aText);
    }
    bool FirstPaused()
    {
        std::lock_guard l(Lock);
        return InHandler.load() && First && First->InputHeld();
    }
    void Release()
    {
        {
            std::lock_guard l(Lock);
            Free = true;
        }
        Released.notify_all();
    }
    // The first peer sends kMessages texts numbered from 0 at once.
    void StartFlood(TestClient& aClient)
    {
        Flood = std::thread([&aClient] {
            Bytes all;
            for (std::size_t i = 0; i < kMessages; ++i) {
                const Bytes frame = ClientFrame(0x81, std::to_string(i));
                all.insert(all.end(), frame.begin(), frame.end());
            }
            aClient.Send(std::string(all.begin(), all.end()));
        });
    }
    // Once the flooding peer fills what it may, a second peer upgrades and pings while the main
    // thread is still held; then the main thread goes on and the second peer's text is echoed.
    void StartOtherPeer(OtherPeer& aSeen)
    {
        Peer = std::thread([this, &aSeen] {
            EXPECT_TRUE(WaitUntil([this] { return FirstPaused(); }, kHandlerHeld)) << "the flooding peer goes on";
            EXPECT_GE(S.PendingEvents(), GetParam().QueuedWhenHeld);
            TestClient b(Port, false);
            b.Send(kUpgrade);
            aSeen.Head = ReadResponseHead(b, kAnswered);
            const Bytes ping = ClientFrame(0x89, std::string("ping"));
            b.Send(std::string(ping.begin(), ping.end()));
            aSeen.Pong = b.ReadUntilSeen("\x8a\x04ping", kAnswered);
            Release();
            const Bytes text = ClientFrame(0x81, std::string("b"));
            b.Send(std::string(text.begin(), text.end()));
            aSeen.Echo = b.ReadUntilSeen("\x81\x01" "b", kLongWait);
            EchoDone = true;
        });
    }

    platform::gui::RunLoopDispatcher Main;
    TqelWebSocketHTTPServer S;
    std::uint16_t Port = 0;
    std::thread Flood, Peer;
    std::vector<std::string> Flooded; // main thread only
    std::atomic<bool> InHandler{false}, EchoDone{false};
    std::mutex Lock;
    std::condition_variable Released;
    bool Free = false;
    std::shared_ptr<TqelWSConnection> First; // the flooding peer's
};

TEST_P(LoopNeverWaits, AnotherPeerOnTheLoopIsAnsweredWhileTheMainThreadIsBehind)
{
    Start();
    auto a = UpgradedClient(Port);
    StartFlood(*a);
    OtherPeer seen;
    StartOtherPeer(seen);
    const bool done = PumpUntil(Main, [&] { return Flooded.size() == kMessages && EchoDone.load(); });
    Peer.join();
    EXPECT_EQ(seen.Head.rfind("HTTP/1.1 101 ", 0), 0u) << "no answer to the upgrade in time: " << seen.Head;
    EXPECT_NE(seen.Pong.find("\x8a\x04ping"), std::string::npos) << "no pong in time";
    EXPECT_NE(seen.Echo.find("\x81\x01" "b"), std::string::npos);
    ASSERT_TRUE(done) << Flooded.size() << " of " << kMessages;
    for (std::size_t i = 0; i < kMessages; ++i)
        ASSERT_EQ(Flooded[i], std::to_string(i));
}

INSTANTIATE_TEST_SUITE_P(
    Modes, LoopNeverWaits,
    // Queued the asynchronous way, the peer is paused once the queue is at its bound (the main
    // thread may have taken the connect event since); run the synchronous way, it is paused by
    // its first message until that message's handler is done.
    ::testing::Values(ModeCase{"Asynchronous", neAsynchronous, kBound - 1}, ModeCase{"Synchronous", neSynchronous, 1}),
    [](const auto& info) { return std::string(info.param.Name); });

// A handler run the synchronous way that throws: its connection hears of it in an error event
// and closes, whether a thread of its own or an event loop serves it.
TEST(SynchronousHandlerFailure, ClosesItsConnectionWithTheErrorText)
{
    platform::gui::RunLoopDispatcher main;
    platform::gui::SetMainDispatcher(&main);
    {
        TqelWebSocketHTTPServer s;
        const auto port = ListenOnLoopback(s);
        s.SetNotifyEvents(neSynchronous);
        int calls = 0;
        s.SetOnMessage([&](TqelWSConnection*, const std::string&) {
            if (++calls == 1)
                throw std::runtime_error("handler broke");
        });
        std::vector<std::string> errors;
        s.SetOnError([&](TqelWSConnection*, const std::string& e) { errors.push_back(e); });
        s.SetActive(true);
        std::atomic<bool> closed{false};
        std::thread peer([&] {
            auto client = UpgradedClient(port);
            const Bytes text = ClientFrame(0x81, std::string("x"));
            client->Send(std::string(text.begin(), text.end()));
            closed = client->ClosedByPeer(kLongWait);
        });
        const bool told = PumpUntil(main, [&] { return !errors.empty() && closed.load(); });
        peer.join();
        EXPECT_TRUE(closed.load());
        ASSERT_TRUE(told);
        EXPECT_NE(errors.front().find("handler broke"), std::string::npos) << errors.front();
        s.SetActive(false);
    }
    platform::gui::SetMainDispatcher(nullptr);
}

} // namespace
} // namespace qel::test

// The main thread's event queue is bounded: past kMaxPendingEvents carriers or
// kMaxPendingEventBytes of payload a producer that is not the main thread waits until the main
// thread takes some, the main thread itself never waits, and a producer gives up when the
// component goes away.
#include "qelWebSocket_Server.h"
#include "platform/gui/RunLoopDispatcher.h"
#include "support/LoopbackServer.h"
#include "support/TestClient.h"
#include "websocket/FrameTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using qel::platform::gui::MainThreadDispatcher;

namespace qel::test {
namespace {

constexpr auto kLongWait = 60s;
// Beyond what the bound admits, each producer raises this many more.
constexpr std::size_t kExtra = 50;

// A server that can be torn down while a test still holds it.
class TearableServer : public TqelWebSocketHTTPServer {
public:
    using TqelWSServer_Indy_Base::Teardown;
};

// The test's thread is the main thread; nothing runs its queue unless the test says so.
class EventQueueBound : public ::testing::Test {
protected:
    EventQueueBound() { platform::gui::SetMainDispatcher(&Loop); }
    ~EventQueueBound() override
    {
        if (Producer.joinable()) { // a failed test left it waiting: going away releases it
            S->Teardown();
            Producer.join();
        }
        S.reset();
        platform::gui::SetMainDispatcher(nullptr);
    }

    // Waits, without running the main thread's queue, until done() holds.
    static bool WaitWithoutPumping(const std::function<bool()>& done)
    {
        return MainThreadDispatcher::WaitUntil(done, Clock::now() + kLongWait);
    }
    // Raises aCount binaries numbered from 0 on another thread, counting those that returned.
    void StartProducer(std::size_t aCount, std::size_t aSize)
    {
        Producer = std::thread([this, aCount, aSize] {
            for (std::size_t i = 0; i < aCount; ++i) {
                Bytes payload(aSize, 'x');
                const auto number = std::to_string(i);
                std::copy(number.begin(), number.end(), payload.begin());
                S->DoNotifyBinary(nullptr, payload);
                ++Raised;
                MainThreadDispatcher::NotifyChanged();
            }
        });
    }
    // Records each binary's number and the queue's size as the handler sees it.
    void RecordBinaries()
    {
        S->SetOnBinary([this](TqelWSConnection*, const std::vector<std::uint8_t>& d) {
            Received.push_back(std::stoul(std::string(d.begin(), std::find(d.begin(), d.end(), 'x'))));
            MostPending = std::max(MostPending, S->PendingEvents());
            MostPendingBytes = std::max(MostPendingBytes, S->PendingEventBytes());
        });
    }

    platform::gui::RunLoopDispatcher Loop;
    std::unique_ptr<TearableServer> S = [] {
        auto s = std::make_unique<TearableServer>();
        s->SetNotifyEvents(neAsynchronous);
        return s;
    }();
    std::thread Producer;
    std::atomic<std::size_t> Raised{0};
    std::vector<std::size_t> Received; // main thread only
    std::size_t MostPending = 0, MostPendingBytes = 0;
};

struct BoundCase {
    const char* Name;
    std::size_t PayloadSize;
    std::size_t Admitted; // carriers the bound lets in
    std::size_t Extra;    // raised beyond them
};

void PrintTo(const BoundCase& aCase, std::ostream* aOut)
{
    *aOut << aCase.Name;
}

class EventQueueBoundByCase : public EventQueueBound, public ::testing::WithParamInterface<BoundCase> {};

TEST_P(EventQueueBoundByCase, AProducerWaitsAtTheBoundAndGoesOnOnceTheMainThreadDrains)
{
    const auto& c = GetParam();
    RecordBinaries();
    const std::size_t total = c.Admitted + c.Extra;
    const std::size_t byteBound = std::max(kMaxPendingEventBytes, c.PayloadSize);
    StartProducer(total, c.PayloadSize);
    ASSERT_TRUE(WaitWithoutPumping([&] { return Raised.load() >= c.Admitted; }));
    std::this_thread::sleep_for(200ms); // time to overrun the bound, were it not kept
    EXPECT_EQ(Raised.load(), c.Admitted) << "the producer went past the bound";
    EXPECT_EQ(S->PendingEvents(), c.Admitted);
    EXPECT_LE(S->PendingEventBytes(), byteBound);

    const bool all = Loop.WaitPumping([&] { return Received.size() == total; }, Clock::now() + kLongWait);
    Producer.join();
    ASSERT_TRUE(all) << Received.size() << " of " << total;
    for (std::size_t i = 0; i < total; ++i)
        ASSERT_EQ(Received[i], i);
    EXPECT_LE(MostPending, kMaxPendingEvents);
    EXPECT_LE(MostPendingBytes, byteBound);
    EXPECT_EQ(S->PendingEvents(), 0u);
    EXPECT_EQ(S->PendingEventBytes(), 0u);
}

constexpr std::size_t kMiB = 1024 * 1024;

INSTANTIATE_TEST_SUITE_P(
    Bounds, EventQueueBoundByCase,
    ::testing::Values(BoundCase{"Count", 16, kMaxPendingEvents, kExtra},
                      BoundCase{"Bytes", kMiB, kMaxPendingEventBytes / kMiB, kExtra},
                      // One carrier above the byte bound goes through, alone.
                      BoundCase{"Oversized", kMaxPendingEventBytes + 1, 1, 2}),
    [](const auto& info) { return std::string(info.param.Name); });

TEST_F(EventQueueBound, TheMainThreadNeverWaitsAndItsEventKeepsItsPlace)
{
    RecordBinaries();
    StartProducer(kMaxPendingEvents + 1, 16);
    ASSERT_TRUE(WaitWithoutPumping([&] { return Raised.load() >= kMaxPendingEvents; }));
    // The queue is full and the producer waits; the main thread's own event goes in over it.
    S->DoNotifyBinary(nullptr, ToBytes("999999x"));
    EXPECT_EQ(S->PendingEvents(), kMaxPendingEvents + 1);
    const bool all =
        Loop.WaitPumping([&] { return Received.size() == kMaxPendingEvents + 2; }, Clock::now() + kLongWait);
    Producer.join();
    ASSERT_TRUE(all) << Received.size();
    EXPECT_EQ(Received[kMaxPendingEvents], 999999u) << "the main thread's event came before the waiting one";
    EXPECT_EQ(Received[kMaxPendingEvents + 1], kMaxPendingEvents);
}

TEST_F(EventQueueBound, AWaitingProducerGivesUpWhenTheComponentGoesAway)
{
    RecordBinaries();
    StartProducer(kMaxPendingEvents + kExtra, 16);
    ASSERT_TRUE(WaitWithoutPumping([&] { return Raised.load() >= kMaxPendingEvents; }));
    S->Teardown(); // what the destructor does first
    const bool ended = WaitWithoutPumping([&] { return Raised.load() == kMaxPendingEvents + kExtra; });
    Producer.join();
    EXPECT_TRUE(ended);
    EXPECT_EQ(S->PendingEvents(), kMaxPendingEvents) << "events raised while going away are dropped";
    Loop.ProcessPending();
    EXPECT_TRUE(Received.empty()) << "nothing is delivered while the component goes away";
}

// A real peer that sends faster than the main thread takes its messages: the connection's
// thread stops at the bound (and stops reading its socket), and every message arrives in order
// once the main thread runs its queue.
TEST_F(EventQueueBound, APeerFloodingTheMainThreadIsHeldAtTheBound)
{
    const auto port = ListenOnLoopback(*S);
    S->SetNotifyEvents(neAsynchronous);
    std::vector<std::string> texts;
    S->SetOnMessage([&](TqelWSConnection*, const std::string& t) {
        texts.push_back(t);
        MostPending = std::max(MostPending, S->PendingEvents());
    });
    S->SetActive(true);
    TestClient client(port, false);
    client.Send("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n");
    constexpr std::size_t kMessages = kMaxPendingEvents * 2;
    std::thread sender([&] {
        Bytes all;
        for (std::size_t i = 0; i < kMessages; ++i) {
            const Bytes frame = ClientFrame(0x81, std::to_string(i));
            all.insert(all.end(), frame.begin(), frame.end());
        }
        client.Send(std::string(all.begin(), all.end()));
    });
    ASSERT_TRUE(WaitUntil([&] { return S->PendingEvents() >= kMaxPendingEvents; }, 60000ms));
    std::this_thread::sleep_for(200ms); // time to overrun the bound, were it not kept
    EXPECT_EQ(S->PendingEvents(), kMaxPendingEvents);

    const bool all = Loop.WaitPumping([&] { return texts.size() == kMessages; }, Clock::now() + kLongWait);
    sender.join();
    ASSERT_TRUE(all) << texts.size() << " of " << kMessages;
    for (std::size_t i = 0; i < kMessages; ++i)
        ASSERT_EQ(texts[i], std::to_string(i));
    EXPECT_LE(MostPending, kMaxPendingEvents);
    S->SetActive(false);
}

} // namespace
} // namespace qel::test

// Where and in which order connection events reach their handlers: on the connection's thread,
// queued to or waited for on the main thread, held by QueueMessages, routed to sub-protocol
// objects and APIs; errors and exceptions as events.
#include "qelWebSocket_API.h"
#include "qelWebSocket_Protocol.h"
#include "qelWebSocket_Server.h"
#include "platform/gui/RunLoopDispatcher.h"
#include "support/LoopbackServer.h"
#include "support/TestClient.h"
#include "support/Upgrade.h"
#include "websocket/FrameTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <iterator>
#include <map>
#include <mutex>
#include <random>
#include <stdexcept>
#include <thread>

using namespace std::chrono_literals;

namespace qel::test {
namespace {

// The test's thread is the main thread while a fixture lives.
class MainThread {
public:
    MainThread() { platform::gui::SetMainDispatcher(&FLoop); }
    ~MainThread() { platform::gui::SetMainDispatcher(nullptr); }
    // Runs queued work until cond() holds or five seconds pass.
    template <class Cond>
    bool RunUntil(Cond cond)
    {
        const auto until = std::chrono::steady_clock::now() + 5s;
        while (!cond() && std::chrono::steady_clock::now() < until)
            FLoop.RunFor(5ms);
        return cond();
    }
    void RunFor(std::chrono::milliseconds aTime) { FLoop.RunFor(aTime); }
    void ProcessPending() { FLoop.ProcessPending(); }
    bool IsMainThread() const { return FLoop.IsMainThread(); }
    // Runs queued work until done() holds, for at most a minute.
    bool WaitPumping(const std::function<bool()>& done)
    {
        return FLoop.WaitPumping(done, std::chrono::steady_clock::now() + 60s);
    }

private:
    platform::gui::RunLoopDispatcher FLoop;
};

// Handler calls in arrival order, and the threads they ran on.
struct Recorder {
    std::mutex Lock;
    std::vector<std::string> Calls;
    std::vector<std::thread::id> Threads;
    void Add(std::string aCall)
    {
        std::lock_guard l(Lock);
        Calls.push_back(std::move(aCall));
        Threads.push_back(std::this_thread::get_id());
    }
    std::size_t Count()
    {
        std::lock_guard l(Lock);
        return Calls.size();
    }
    std::vector<std::string> Snapshot()
    {
        std::lock_guard l(Lock);
        return Calls;
    }
};

void RecordAll(TqelWSComponent_Base& c, Recorder& r)
{
    c.SetOnConnect([&r](TqelWSConnection*) { r.Add("connect"); });
    c.SetOnDisconnect([&r](TqelWSConnection*, std::int32_t) { r.Add("disconnect"); });
    c.SetOnMessage([&r](TqelWSConnection*, const std::string& t) { r.Add("message:" + t); });
    c.SetOnBinary([&r](TqelWSConnection*, const std::vector<std::uint8_t>& d) { r.Add("binary:" + ToText(d)); });
    c.SetOnFragmented([&r](TqelWSConnection*, const std::vector<std::uint8_t>& d, TOpcode, bool more) {
        r.Add("fragment:" + ToText(d) + (more ? "+" : ""));
    });
    c.SetOnError([&r](TqelWSConnection*, const std::string& e) { r.Add("error:" + e); });
}

std::unique_ptr<TestClient> Upgrade(std::uint16_t aPort, const std::string& aProtocol = {})
{
    return qel::test::UpgradedClient(aPort, false, aProtocol, "/");
}

void SendFrames(TestClient& aClient, std::initializer_list<Bytes> aFrames)
{
    const Bytes all = Join(aFrames);
    aClient.Send(std::string(all.begin(), all.end()));
}

// Returns once the server has read everything sent before: it answers a ping after them.
void Sync(TestClient& aClient)
{
    SendFrames(aClient, {ClientFrame(0x89, "sync")});
    std::string seen;
    const auto until = std::chrono::steady_clock::now() + 5s;
    while (seen.find("\x8a\x04sync") == std::string::npos && std::chrono::steady_clock::now() < until)
        seen += aClient.Read(5ms).Data;
    ASSERT_NE(seen.find("\x8a\x04sync"), std::string::npos);
}

class EventDelivery : public ::testing::Test {
protected:
    // The test's thread runs queued events; the server goes before the loop does.
    MainThread Main;
    TqelWebSocketHTTPServer S;
    std::uint16_t Port = ListenOnLoopback(S);
    Recorder R;
    ~EventDelivery() override { S.SetActive(false); }
};

TEST_F(EventDelivery, AsynchronousBurstArrivesInOrderOnTheMainThread)
{
    S.SetNotifyEvents(neAsynchronous);
    RecordAll(S, R);
    S.SetActive(true);
    auto client = Upgrade(Port);
    constexpr int kBurst = 10000;
    Bytes burst;
    for (int i = 0; i < kBurst; ++i) {
        const Bytes frame = ClientFrame(0x81, std::to_string(i));
        burst.insert(burst.end(), frame.begin(), frame.end());
    }
    client->Send(std::string(burst.begin(), burst.end()));
    ASSERT_TRUE(Main.RunUntil([&] { return R.Count() >= kBurst + 1; })) << R.Count();
    const auto calls = R.Snapshot();
    EXPECT_EQ(calls[0], "connect");
    for (int i = 0; i < kBurst; ++i)
        ASSERT_EQ(calls[static_cast<std::size_t>(i) + 1], "message:" + std::to_string(i));
    std::lock_guard l(R.Lock);
    for (const auto& id : R.Threads)
        ASSERT_EQ(id, std::this_thread::get_id());
}

TEST_F(EventDelivery, SynchronousHandlersRunOnTheMainThreadWhileTheConnectionWaits)
{
    S.SetNotifyEvents(neSynchronous);
    RecordAll(S, R);
    S.SetActive(true);
    auto client = Upgrade(Port);
    SendFrames(*client, {ClientFrame(0x81, "one"), ClientFrame(0x82, "two")});
    ASSERT_TRUE(Main.RunUntil([&] { return R.Count() >= 3; }));
    EXPECT_EQ(R.Snapshot(), (std::vector<std::string>{"connect", "message:one", "binary:two"}));
    std::lock_guard l(R.Lock);
    for (const auto& id : R.Threads)
        EXPECT_EQ(id, std::this_thread::get_id());
}

TEST_F(EventDelivery, NoSyncHandlerThatRaisesClosesItsConnectionAfterOnError)
{
    RecordAll(S, R);
    S.SetOnMessage([this](TqelWSConnection*, const std::string& t) {
        R.Add("message:" + t);
        if (t == "boom")
            throw std::runtime_error("handler failed");
    });
    S.SetActive(true);
    auto client = Upgrade(Port);
    auto other = Upgrade(Port);
    SendFrames(*client, {ClientFrame(0x81, "boom")});
    EXPECT_TRUE(client->ClosedByPeer(5s));
    ASSERT_TRUE(WaitUntil([&] { return R.Count() >= 5; }));
    // The two connects may come anywhere; the failing connection's own events are in order.
    const auto calls = R.Snapshot();
    std::vector<std::string> own;
    std::copy_if(calls.begin(), calls.end(), std::back_inserter(own), [](const auto& c) { return c != "connect"; });
    EXPECT_EQ(own, (std::vector<std::string>{"message:boom", "error:handler failed", "disconnect"}));
    {
        std::lock_guard l(R.Lock);
        const auto boom = std::find(calls.begin(), calls.end(), "message:boom") - calls.begin();
        EXPECT_NE(R.Threads[static_cast<std::size_t>(boom)], std::this_thread::get_id())
            << "the connection's own thread";
    }
    // The other connection is untouched.
    SendFrames(*other, {ClientFrame(0x81, "still here")});
    EXPECT_TRUE(WaitUntil([&] {
        const auto now = R.Snapshot();
        return std::find(now.begin(), now.end(), "message:still here") != now.end();
    }));
}

TEST_F(EventDelivery, QueueMessagesHoldsEventsThenDeliversMessagesBinariesFragmentsInOrder)
{
    S.Options().FragmentedMessages = frgAll;
    RecordAll(S, R);
    S.SetQueueMessages(true);
    S.SetActive(true);
    auto client = Upgrade(Port);
    SendFrames(*client, {ClientFrame(0x82, "b1"), ClientFrame(0x01, "f1"), ClientFrame(0x80, "f2"),
                         ClientFrame(0x81, "m1"), ClientFrame(0x81, "m2")});
    Sync(*client);
    EXPECT_EQ(R.Snapshot(), std::vector<std::string>{"connect"});
    S.SetQueueMessages(false);
    // Fragments as frgAll delivers them: every frame, the stream growing while the message lasts.
    EXPECT_EQ(R.Snapshot(),
              (std::vector<std::string>{"connect", "message:f1f2", "message:m1", "message:m2", "binary:b1",
                                        "fragment:b1", "fragment:f1+", "fragment:f1f2", "fragment:m1", "fragment:m2"}));
}

TEST_F(EventDelivery, QueueClearDropsHeldEvents)
{
    RecordAll(S, R);
    S.SetQueueMessages(true);
    S.SetActive(true);
    auto client = Upgrade(Port);
    SendFrames(*client, {ClientFrame(0x81, "dropped")});
    Sync(*client);
    S.QueueClear();
    S.SetQueueMessages(false);
    SendFrames(*client, {ClientFrame(0x81, "kept")});
    ASSERT_TRUE(WaitUntil([&] { return R.Count() >= 2; }));
    EXPECT_EQ(R.Snapshot(), (std::vector<std::string>{"connect", "message:kept"}));
}

TEST_F(EventDelivery, ConnectionWithoutDisconnectNotificationIsReleasedSilently)
{
    S.SetNotifyEvents(neAsynchronous);
    RecordAll(S, R);
    S.Optimizations().ConnectionsFree.Enabled = false; // released at once, so Freed() shows it
    TqelWSConnectionPtr seen;
    S.SetOnConnect([&](TqelWSConnection* c) {
        c->SetNotifyDisconnection(false);
        seen = std::static_pointer_cast<TqelWSConnection>(c->shared_from_this());
    });
    S.SetActive(true);
    {
        auto client = Upgrade(Port);
        ASSERT_TRUE(Main.RunUntil([&] { return seen != nullptr; }));
    }
    ASSERT_TRUE(Main.RunUntil([&] { return seen->Freed(); }));
    Main.RunFor(200ms); // drains whatever else was queued
    EXPECT_EQ(R.Count(), 0u);
}

TEST_F(EventDelivery, SubProtocolEventsGoToMatchingProtocolObjectsOnly)
{
    RecordAll(S, R);
    S.SetOnTCPConnect([](TqelWSConnection* c, bool&) { c->SetProtocol("ABC.chat,other"); });
    TqelWSProtocol chat;
    chat.SetNotifyEvents(neNoSync);
    chat.SetGuid("ABC");
    chat.SetProtocol("chat");
    Recorder chatCalls;
    RecordAll(chat, chatCalls);
    S.RegisterProtocol(&chat);
    S.SetActive(true);

    auto matched = Upgrade(Port, "ABC.chat");
    auto unmatched = Upgrade(Port, "other");
    SendFrames(*matched, {ClientFrame(0x81, "to chat")});
    SendFrames(*unmatched, {ClientFrame(0x81, "to nobody")});
    ASSERT_TRUE(WaitUntil([&] { return chatCalls.Count() >= 2; }));
    matched.reset();
    unmatched.reset();
    ASSERT_TRUE(WaitUntil([&] { return chatCalls.Count() >= 3 && R.Count() >= 1; }));
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(chatCalls.Snapshot(), (std::vector<std::string>{"connect", "message:to chat", "disconnect"}));
    // Unmatched: only its disconnect falls through to the component's own events.
    EXPECT_EQ(R.Snapshot(), std::vector<std::string>{"disconnect"});
    S.SetActive(false); // no connection thread may still be routing to the object
    S.UnRegisterProtocol(&chat);
}

// ---- Order across kinds ---------------------------------------------------------------------

// Connection threads raise their events through the server's entry points with random pauses,
// while the main thread's handlers take random time too, and now and then run the main thread's
// queue themselves (as a handler that waits for something does), so the events of many
// connections interleave every way. Each connection must still see connect, its messages and
// binaries in order, its error, then disconnect, and be released only after that.
class EventOrder : public EventDelivery, public ::testing::WithParamInterface<TwsNotifyEvent> {};

TEST_P(EventOrder, EachConnectionsEventsArriveInTheOrderRaisedWhateverTheirKinds)
{
    constexpr int kConnections = 16, kMessages = 40;
    S.SetNotifyEvents(GetParam());
    S.Optimizations().ConnectionsFree.Enabled = false; // released at once, so Freed() shows it
    // Handlers run on the main thread only: no lock needed for what they record.
    std::map<const TqelWSConnection*, std::vector<std::string>> seen;
    int disconnects = 0, freedBeforeItsDisconnect = 0, offMainThread = 0;
    std::minstd_rand handlerPause(7);
    const auto record = [&](TqelWSConnection* c, std::string aCall) {
        if (!Main.IsMainThread())
            ++offMainThread;
        seen[c].push_back(std::move(aCall));
        std::this_thread::sleep_for(std::chrono::microseconds(handlerPause() % 40));
        if (handlerPause() % 8 == 0)
            Main.ProcessPending();
    };
    S.SetOnConnect([&](TqelWSConnection* c) { record(c, "connect"); });
    S.SetOnMessage([&](TqelWSConnection* c, const std::string& t) { record(c, "message:" + t); });
    S.SetOnBinary([&](TqelWSConnection* c, const std::vector<std::uint8_t>& d) { record(c, "binary:" + ToText(d)); });
    S.SetOnError([&](TqelWSConnection* c, const std::string& e) { record(c, "error:" + e); });
    S.SetOnDisconnect([&](TqelWSConnection* c, std::int32_t) {
        if (c->Freed())
            ++freedBeforeItsDisconnect;
        record(c, "disconnect");
        ++disconnects;
    });

    std::vector<TqelWSConnectionPtr> connections;
    for (int k = 0; k < kConnections; ++k)
        connections.push_back(std::make_shared<TqelWSConnectionServer>());
    std::vector<std::string> expected{"connect"};
    for (int i = 0; i < kMessages; ++i)
        expected.push_back(i % 3 == 2 ? "binary:" + std::to_string(i) : "message:" + std::to_string(i));
    expected.push_back("error:late");
    expected.push_back("disconnect");

    std::atomic<int> finished{0};
    std::vector<std::thread> producers;
    for (int k = 0; k < kConnections; ++k)
        producers.emplace_back([&, k] {
            std::minstd_rand rng(static_cast<unsigned>(k) + 1);
            const auto pause = [&] { std::this_thread::sleep_for(std::chrono::microseconds(rng() % 300)); };
            const auto& c = connections[static_cast<std::size_t>(k)];
            S.RouteConnect(c);
            for (int i = 0; i < kMessages; ++i) {
                pause();
                if (i % 3 == 2)
                    S.RouteBinary(c, ToBytes(std::to_string(i)));
                else
                    S.RouteMessage(c, std::to_string(i));
            }
            pause();
            S.RouteError(c, "late");
            pause();
            S.RouteDisconnect(c);
            ++finished;
            platform::gui::MainThreadDispatcher::NotifyChanged();
        });
    // Synchronous producers each wait for their own drain, so pumping goes on until all are back.
    const bool done = Main.WaitPumping([&] { return finished.load() == kConnections && disconnects == kConnections; });
    for (auto& t : producers)
        t.join();
    ASSERT_TRUE(done) << disconnects << " of " << kConnections << " disconnects";
    for (int k = 0; k < kConnections; ++k) {
        const auto& c = connections[static_cast<std::size_t>(k)];
        EXPECT_EQ(seen[c.get()], expected) << "connection " << k;
        EXPECT_TRUE(c->Freed()) << "connection " << k;
    }
    EXPECT_EQ(freedBeforeItsDisconnect, 0);
    EXPECT_EQ(offMainThread, 0);
    EXPECT_EQ(S.PendingEvents(), 0u);
}

INSTANTIATE_TEST_SUITE_P(MainThreadModes, EventOrder, ::testing::Values(neAsynchronous, neSynchronous),
                         [](const auto& info) {
                             return std::string(info.param == neAsynchronous ? "Asynchronous" : "Synchronous");
                         });

// An event raised by a handler joins the queue behind those already waiting and is taken by the
// running drain, not run in the middle of the handler.
TEST_F(EventDelivery, AnEventRaisedByAHandlerWaitsItsTurnInTheRunningDrain)
{
    S.SetNotifyEvents(neAsynchronous);
    RecordAll(S, R);
    auto c = std::make_shared<TqelWSConnectionServer>();
    S.SetOnMessage([&](TqelWSConnection*, const std::string& t) {
        R.Add("message:" + t);
        if (t == "x")
            S.RouteMessage(c, "inner");
    });
    S.RouteMessage(c, "x");
    S.RouteMessage(c, "y");
    Main.ProcessPending(); // one pass of the loop delivers everything, the inner event included
    EXPECT_EQ(R.Snapshot(), (std::vector<std::string>{"message:x", "message:y", "message:inner"}));
}

// A handler that raises stops the drain with its event first in the queue; the next drain
// delivers it again, and nothing behind it overtakes it.
TEST_F(EventDelivery, AThrowingHandlerKeepsItsEventFirstForTheNextDrain)
{
    S.SetNotifyEvents(neAsynchronous);
    RecordAll(S, R);
    auto c = std::make_shared<TqelWSConnectionServer>();
    bool thrown = false;
    S.SetOnMessage([&](TqelWSConnection*, const std::string& t) {
        R.Add("message:" + t);
        if (t == "boom" && !thrown) {
            thrown = true;
            throw std::runtime_error("handler failed");
        }
    });
    S.RouteMessage(c, "a");
    S.RouteMessage(c, "boom");
    S.RouteError(c, "c");
    Main.ProcessPending();
    EXPECT_EQ(R.Snapshot(), (std::vector<std::string>{"message:a", "message:boom"}));
    EXPECT_EQ(S.PendingEvents(), 2u);
    S.RouteMessage(c, "d"); // the next event brings the next drain
    Main.ProcessPending();
    EXPECT_EQ(R.Snapshot(),
              (std::vector<std::string>{"message:a", "message:boom", "message:boom", "error:c", "message:d"}));
    EXPECT_EQ(S.PendingEvents(), 0u);
}

TEST(ProtocolMatch, NamesWithAndWithoutPrefixIgnoringCase)
{
    TqelWSProtocol p;
    p.SetGuid("G1");
    p.SetProtocol("chat,news");
    const struct {
        const char* Connection;
        bool Matches;
    } cases[] = {{"chat", true}, {"CHAT", true}, {"g1.news", true}, {"G1.chat,news", true},
                 {"news.g1", false}, {"G2.chat", false}, {"", false}, {"chat,news2", false}};
    for (const auto& c : cases)
        EXPECT_EQ(p.Matches(c.Connection), c.Matches) << c.Connection;
}

class RecordingAPI : public TqelWSAPI {
public:
    Recorder Raw;
    void DoNotifyRawMessage(const TqelWSConnectionPtr&, const std::string& aText) override { Raw.Add(aText); }
};

TEST_F(EventDelivery, AnAttachedAPITakesTheEventsUnlessRawMessagesIsOn)
{
    RecordAll(S, R);
    RecordingAPI api;
    Recorder apiCalls;
    RecordAll(api, apiCalls);
    S.RegisterAPI(&api);
    EXPECT_EQ(api.NotifyEvents(), neNoSync); // taken from the server
    S.SetActive(true);

    auto first = Upgrade(Port);
    SendFrames(*first, {ClientFrame(0x81, "hello")});
    first.reset();
    ASSERT_TRUE(WaitUntil([&] { return apiCalls.Count() >= 3; }));
    EXPECT_EQ(apiCalls.Snapshot(), (std::vector<std::string>{"connect", "message:hello", "disconnect"}));
    EXPECT_EQ(R.Count(), 0u);

    api.SetRawMessages(true);
    auto second = Upgrade(Port);
    SendFrames(*second, {ClientFrame(0x81, "raw")});
    second.reset();
    ASSERT_TRUE(WaitUntil([&] { return R.Count() >= 3 && apiCalls.Count() >= 5; }));
    EXPECT_EQ(R.Snapshot(), (std::vector<std::string>{"connect", "message:raw", "disconnect"}));
    EXPECT_EQ(apiCalls.Snapshot(),
              (std::vector<std::string>{"connect", "message:hello", "disconnect", "connect", "disconnect"}));
    EXPECT_EQ(api.Raw.Snapshot(), std::vector<std::string>{"raw"});
    S.SetActive(false);
    S.UnRegisterAPI(&api);
}

TEST(EventDeliveryExceptions, OnExceptionWithoutAnExceptionObjectGetsOneCarryingTheText)
{
    TqelWebSocketHTTPServer s;
    s.SetNotifyEvents(neNoSync);
    std::string message;
    s.SetOnException([&](TqelWSConnection* c, std::exception_ptr e) {
        EXPECT_EQ(c, nullptr);
        try {
            std::rethrow_exception(e);
        } catch (const std::exception& x) {
            message = x.what();
        }
    });
    s.DoException(nullptr, "timer failed", nullptr);
    EXPECT_EQ(message, "timer failed");
}

} // namespace
} // namespace qel::test

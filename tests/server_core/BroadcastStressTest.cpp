// Many clients connect, subscribe, send, read broadcasts and drop out at random while the server
// broadcasts numbered texts to their channel. Each client must see every broadcast that started
// after its subscription was confirmed, in order, without gaps. QEL_STRESS_SECONDS sets the span
// (default 30).
#include "qelWebSocket_Server.h"
#include "support/LoopbackServer.h"
#include "support/TestClient.h"
#include "websocket/FrameTestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <optional>
#include <random>
#include <thread>

using namespace std::chrono_literals;

namespace qel::test {
namespace {

// Each worker gets kClients / kWorkers = 50 slots. The division drops a remainder, so keep
// kClients a multiple of kWorkers.
constexpr int kClients = 200;
constexpr int kWorkers = 4;
const std::string kChannel = "news";

// atoi gives 0 for text that is no number, so "abc", "0" and "-5" all fall back to 30 seconds.
std::chrono::seconds StressSpan()
{
    const char* text = std::getenv("QEL_STRESS_SECONDS");
    const int seconds = text ? std::atoi(text) : 30;
    return std::chrono::seconds(seconds > 0 ? seconds : 30);
}

// Cuts whole server frames (unmasked) off the front of a byte buffer.
std::optional<std::string> NextText(std::string& aBuffer)
{
    if (aBuffer.size() < 2)
        return std::nullopt;
    // The opcode in the first byte is not looked at: a control frame comes out as text too, and
    // Take ignores it for lack of a known prefix.
    const auto length = static_cast<std::uint8_t>(aBuffer[1]) & 0x7F;
    std::size_t head = 2;
    std::uint64_t size = length;
    if (length == 126) {
        if (aBuffer.size() < 4)
            return std::nullopt;
        // The length is big-endian: bytes 01 2C give 300. Without the casts a char of 0x80 or more
        // could be negative and spoil the result.
        size = (static_cast<std::uint8_t>(aBuffer[2]) << 8) | static_cast<std::uint8_t>(aBuffer[3]);
        head = 4;
    } else if (length == 127) {
        ADD_FAILURE() << "no broadcast is that long";
        aBuffer.clear();
        return std::nullopt;
    }
    if (aBuffer.size() < head + size)
        return std::nullopt;
    std::string text = aBuffer.substr(head, size);
    aBuffer.erase(0, head + size);
    return text;
}

// One client slot: connected, subscribed, checking what arrives.
struct Slot {
    std::unique_ptr<TestClient> Client;
    std::string Pending;          // bytes after the handshake not yet cut into frames
    bool Handshaken = false;
    std::int64_t SubscribedAfter = -1; // broadcasts above this number must all arrive
    std::int64_t Last = -1;            // the last broadcast number seen
    std::string Fault;

    // For example "subscribed:7", "b:8", "b:10" leaves the fault "broadcast 9 missing, got 10".
    // Broadcasts seen before the confirmation only move Last, since the client may already be in
    // the channel by then.
    void Take(const std::string& aText)
    {
        if (aText.rfind("subscribed:", 0) == 0) {
            SubscribedAfter = std::stoll(aText.substr(11));
            return;
        }
        if (aText.rfind("b:", 0) != 0)
            return;
        const std::int64_t n = std::stoll(aText.substr(2));
        // Once Last has reached the confirmed number, the next broadcast must be its direct
        // successor, so a repeat or a step back counts as a fault too. Only the first fault is
        // kept.
        if (SubscribedAfter >= 0 && Last >= SubscribedAfter && n != Last + 1 && Fault.empty())
            Fault = "broadcast " + std::to_string(Last + 1) + " missing, got " + std::to_string(n);
        // The first broadcast past the confirmed number has no seen predecessor to compare with.
        // After "subscribed:7" a late 7 or an 8 is fine, while a 9 shows that 8 was lost.
        if (SubscribedAfter >= 0 && Last < SubscribedAfter && n > SubscribedAfter + 1 && Fault.empty())
            Fault = "broadcast " + std::to_string(SubscribedAfter + 1) + " missing after subscribing";
        Last = n;
    }

    void Read(std::chrono::milliseconds aWait)
    {
        const auto got = Client->Read(aWait);
        Pending += got.Data;
        if (!Handshaken) {
            const auto end = Pending.find("\r\n\r\n");
            if (end == std::string::npos)
                return;
            // Frames may have arrived in the same read as the response head, so only the head is
            // cut off and the rest goes on to NextText.
            Pending.erase(0, end + 4);
            Handshaken = true;
        }
        while (auto text = NextText(Pending))
            Take(*text);
    }
};

void Open(Slot& aSlot, std::uint16_t aPort)
{
    // Assigning a fresh slot destroys the old client and clears its numbers; a new connection must
    // not be measured by what the old one saw.
    aSlot = Slot{};
    aSlot.Client = std::make_unique<TestClient>(aPort, false);
    const Bytes subscribe = ClientFrame(0x81, "subscribe");
    aSlot.Client->Send("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                       "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n" +
                       std::string(subscribe.begin(), subscribe.end()));
}

TEST(BroadcastStress, ClientsComingAndGoingMissNoBroadcastWhileSubscribed)
{
    TqelWebSocketHTTPServer s;
    const std::uint16_t port = ListenOnLoopback(s);
    std::atomic<std::int64_t> started{0};
    s.SetOnMessage([&](TqelWSConnection* c, const std::string& text) {
        if (text == "subscribe") {
            // Subscribe first, read the number second. The other way round, broadcast 8 could run
            // between reading 7 and joining the channel, and the client would be blamed for
            // missing it.
            c->DoSubscribe(kChannel);
            c->WriteData("subscribed:" + std::to_string(started.load()));
        } else {
            c->WriteData("echo:" + text);
        }
    });
    std::mutex reportsLock;
    std::vector<std::string> reports;
    s.SetOnError([&](TqelWSConnection*, const std::string& e) {
        std::lock_guard l(reportsLock);
        reports.push_back(e);
    });
    s.SetOnException([&](TqelWSConnection*, std::exception_ptr e) {
        std::lock_guard l(reportsLock);
        try {
            std::rethrow_exception(e);
        } catch (const std::exception& x) {
            reports.push_back(x.what());
        }
    });
    s.SetActive(true);

    std::atomic<bool> broadcasting{true};
    std::thread broadcaster([&] {
        while (broadcasting) {
            // Only this thread writes started, so a load and a store are enough. The number is
            // stored before the broadcast begins, so a confirmation also covers one that is still
            // under way.
            const std::int64_t n = started.load() + 1;
            started.store(n);
            s.Broadcast("b:" + std::to_string(n), kChannel);
            std::this_thread::sleep_for(2ms);
        }
    });

    const auto until = std::chrono::steady_clock::now() + StressSpan();
    std::vector<std::string> faults;
    std::mutex faultsLock;
    std::atomic<int> replaced{0};
    std::vector<std::thread> workers;
    std::vector<std::vector<Slot>> slots(kWorkers);
    // Sized before the threads start: each worker then uses only its own row without a lock, and
    // the main thread reads the rows after the join.
    for (auto& mine : slots)
        mine.resize(kClients / kWorkers);
    for (int w = 0; w < kWorkers; ++w) {
        workers.emplace_back([&, w] {
            std::mt19937 random(static_cast<unsigned>(w + 1));
            auto& mine = slots[static_cast<std::size_t>(w)];
            for (auto& slot : mine)
                Open(slot, port);
            while (std::chrono::steady_clock::now() < until) {
                for (auto& slot : mine) {
                    slot.Read(1ms);
                    const int roll = static_cast<int>(random() % 1000);
                    if (roll < 5) { // drops out, half of them with a close frame
                        // Open wipes the slot, so its fault has to be saved first.
                        if (!slot.Fault.empty()) {
                            std::lock_guard l(faultsLock);
                            faults.push_back(slot.Fault);
                        }
                        // Rolls 0 and 1 send a close frame with code 1000 (03E8) if the handshake
                        // was read; rolls 2 to 4 just drop the socket.
                        if (roll < 2 && slot.Handshaken) {
                            const Bytes close = ClientFrame(0x88, FromHex("03e8"));
                            slot.Client->Send(std::string(close.begin(), close.end()));
                        }
                        Open(slot, port);
                        ++replaced;
                    } else if (roll < 100 && slot.Handshaken) {
                        const Bytes text = ClientFrame(0x81, "hello " + std::to_string(roll));
                        slot.Client->Send(std::string(text.begin(), text.end()));
                    }
                }
            }
        });
    }
    for (auto& t : workers)
        t.join();
    broadcasting = false;
    broadcaster.join();
    const std::int64_t last = started.load();

    // Every client still connected now receives up to the last broadcast.
    int stayed = 0;
    for (auto& mine : slots) {
        for (auto& slot : mine) {
            const auto deadline = std::chrono::steady_clock::now() + 10s;
            while (slot.Last < last && slot.Fault.empty() && std::chrono::steady_clock::now() < deadline)
                slot.Read(10ms);
            if (slot.SubscribedAfter >= 0 && slot.SubscribedAfter < last) {
                ++stayed;
                EXPECT_EQ(slot.Last, last) << "a client stopped receiving after broadcast " << slot.Last;
            }
            if (!slot.Fault.empty())
                faults.push_back(slot.Fault);
        }
    }
    // The message is built only on failure, when faults has a front element.
    EXPECT_TRUE(faults.empty()) << faults.size() << " clients missed broadcasts, first: " << faults.front();
    EXPECT_GT(stayed, kClients / 2);
    EXPECT_GT(replaced.load(), 0);
    EXPECT_GT(last, 100);
    // A write to a client that has just dropped out fails; nothing else may.
    for (const auto& r : reports)
        if (r.rfind("Error writing message", 0) != 0)
            ADD_FAILURE() << r;
    // The handlers refer to locals declared after s, which are destroyed before it, so the server
    // is stopped while they still exist.
    s.SetActive(false);
}

} // namespace
} // namespace qel::test

// Broadcast cost: a 100-byte text to N established loopback WebSocket connections whose clients
// read and discard everything. Each round times the Broadcast call itself (the server writing
// every frame) and the time until the last client holds its copy; the next round starts only
// when every copy has arrived, so socket buffers never fill. Medians and 90th percentiles over
// the rounds, for a broadcast over the live list and one over a channel all connections joined.
//
//   broadcast_bench [--connections 1000] [--rounds 200] [--size 100]
#include "qelWebSocket_Server.h"

#include "BenchSupport.h"
#include "platform/net/Socket.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <sys/epoll.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;
using qel::platform::net::Socket;

// The request offers no extensions, so the server has no compression to agree to and frames keep
// the size Measure calculates with.
constexpr std::string_view kUpgrade =
    "GET /bench HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";

std::span<const std::uint8_t> Bytes(std::string_view text)
{
    // Only a view: the text must outlive the span.
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Connects and completes the opening handshake; the socket comes back non-blocking.
Socket OpenClient(std::uint16_t port)
{
    Socket s = Socket::Connect({"127.0.0.1", port, false});
    s.Send(Bytes(kUpgrade));
    std::string head;
    std::uint8_t buffer[512];
    // The wait below is cut into 100 ms pieces so that this 10 s limit is checked even when
    // nothing arrives.
    const auto until = Clock::now() + std::chrono::seconds(10);
    while (head.find("\r\n\r\n") == std::string::npos) {
        if (Clock::now() > until)
            throw std::runtime_error("no answer to the opening handshake");
        if (s.WaitReadable(std::chrono::milliseconds(100), nullptr) != qel::platform::net::WaitResult::Ready)
            continue;
        const std::size_t got = s.Receive(buffer);
        head.append(reinterpret_cast<const char*>(buffer), got);
    }
    // rfind with position 0 tests only the start of the answer. On a refusal the status line, up
    // to the first carriage return, goes into the message.
    if (head.rfind("HTTP/1.1 101 ", 0) != 0)
        throw std::runtime_error("handshake refused: " + head.substr(0, head.find('\r')));
    // Sink serves all clients from one thread, and a blocking read on a drained socket would hold
    // up the others.
    s.SetNonBlocking(true);
    return s;
}

// One thread reads every client socket and throws the bytes away, counting them.
class Sink {
public:
    // Epoll keeps the address of each vector element, so the vector must not grow, shrink or be
    // cleared while the Sink lives. The thread starts last, when every socket has been added.
    explicit Sink(std::vector<Socket>& clients) : FEpoll(epoll_create1(0))
    {
        for (auto& c : clients) {
            epoll_event e{};
            e.events = EPOLLIN;
            e.data.ptr = &c;
            epoll_ctl(FEpoll, EPOLL_CTL_ADD, c.Handle(), &e);
        }
        FThread = std::thread([this] { Run(); });
    }
    ~Sink()
    {
        // Run sees the flag after at most one 50 ms wait, apart from reads in progress. The
        // descriptor is closed only after the join, because the thread still uses it until then.
        FStop = true;
        FThread.join();
        close(FEpoll);
    }
    // The total over all clients since the Sink was created. It is never reset, so callers compare
    // it with an earlier value.
    std::uint64_t Bytes() const { return FBytes.load(std::memory_order_acquire); }

private:
    void Run()
    {
        std::vector<epoll_event> events(256);
        std::vector<std::uint8_t> buffer(64 * 1024);
        while (!FStop) {
            // Registration is level-triggered: sockets beyond the 256 events of one call are
            // reported again by the next. The timeout lets the loop look at FStop when no data
            // comes.
            const int n = epoll_wait(FEpoll, events.data(), static_cast<int>(events.size()), 50);
            for (int i = 0; i < n; ++i) {
                auto* s = static_cast<Socket*>(events[static_cast<std::size_t>(i)].data.ptr);
                try {
                    // Reads until Receive returns 0, so one wake-up can take in several chunks of
                    // a socket.
                    while (const std::size_t got = s->Receive(buffer))
                        FBytes.fetch_add(got, std::memory_order_release);
                } catch (...) {
                    // A failed socket leaves the set, as it could otherwise be reported again on
                    // every wait. Its missing bytes then make Measure run into its time limit.
                    epoll_ctl(FEpoll, EPOLL_CTL_DEL, s->Handle(), nullptr);
                }
            }
        }
    }

    int FEpoll;
    std::atomic<bool> FStop{false};
    std::atomic<std::uint64_t> FBytes{0};
    std::thread FThread;
};

// Measure fills this by position, so the order of the members matters.
struct Figures {
    double CallMedian, CallP90, DeliveredMedian, DeliveredP90; // microseconds
};

// Takes a copy because it sorts. The index is rounded down: for 200 values a share of 0.9 gives
// 0.9 * 199 = 179.1, so element 179, and 0.5 gives element 99. The list must not be empty, which
// main ensures with at least one round.
double Percentile(std::vector<double> values, double share)
{
    std::sort(values.begin(), values.end());
    return values[static_cast<std::size_t>(share * static_cast<double>(values.size() - 1))];
}

// Runs the rounds; false when a round's copies did not all arrive within 10 s.
bool Measure(qel::TqelWebSocketHTTPServer& server, Sink& sink, const std::string& channel, int connections,
             int rounds, const std::string& message, Figures& out)
{
    // Messages up to 125 bytes go in frames with a two-byte header.
    const std::uint64_t perRound = static_cast<std::uint64_t>(connections) * (message.size() + 2);
    std::vector<double> calls, delivered;
    for (int round = 0; round < rounds; ++round) {
        // With 1000 connections and 100-byte messages a round adds 1000 * 102 = 102000 bytes. Only
        // the total is compared, so reaching it means the last copy has arrived as long as nothing
        // but broadcast frames is sent.
        const std::uint64_t target = sink.Bytes() + perRound;
        const auto start = Clock::now();
        server.Broadcast(message, channel);
        const auto called = Clock::now();
        const auto until = called + std::chrono::seconds(10);
        while (sink.Bytes() < target) {
            if (Clock::now() > until)
                return false;
            // Yields instead of sleeping, because the wake-up delay of a sleep would be added to
            // the measured delivery time.
            std::this_thread::yield();
        }
        const auto done = Clock::now();
        calls.push_back(std::chrono::duration<double, std::micro>(called - start).count());
        // Counted from the same start as the call, so the delivery time includes the call time.
        delivered.push_back(std::chrono::duration<double, std::micro>(done - start).count());
    }
    out = {Percentile(calls, 0.5), Percentile(calls, 0.9), Percentile(delivered, 0.5), Percentile(delivered, 0.9)};
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    int connections = 1000, rounds = 200, size = 100;
    // Arguments are read in pairs of flag and value; an unknown flag is skipped with its value.
    // Text that is not a number becomes 0 through atoi and is raised to 1. The upper bound of 125
    // for the size keeps the two-byte frame header Measure assumes.
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string flag = argv[i];
        if (flag == "--connections")
            connections = std::clamp(std::atoi(argv[i + 1]), 1, 5000);
        else if (flag == "--rounds")
            rounds = std::clamp(std::atoi(argv[i + 1]), 1, 100000);
        else if (flag == "--size")
            size = std::clamp(std::atoi(argv[i + 1]), 1, 125);
    }
    // Both ends of every connection live in this process, so 1000 connections take about 2000
    // descriptors.
    qel::bench::RaiseFileLimit();

    qel::TqelWebSocketHTTPServer server;
    server.SetNotifyEvents(qel::neNoSync);
    // Port 0 lets the system pick a free port, which is read back from the listening endpoint
    // after activation.
    server.Bindings().push_back({"127.0.0.1", 0, qel::ipV4});
    server.SetPort(0);
    std::atomic<int> established{0};
    server.SetOnConnect([&](qel::TqelWSConnection* c) {
        // Subscribes before counting, so when the count is complete every connection is already in
        // the channel.
        c->DoSubscribe("room");
        ++established;
    });
    server.SetActive(true);
    const auto port = server.EmbeddedServer().ListeningEndpoints().at(0).Port;

    std::vector<Socket> clients;
    clients.reserve(static_cast<std::size_t>(connections));
    for (int i = 0; i < connections; ++i)
        clients.push_back(OpenClient(port));
    // A client can have its handshake answer before the server's connect handler has run, so the
    // handlers are awaited separately.
    const auto until = Clock::now() + std::chrono::seconds(30);
    while (established.load() < connections && Clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (established.load() < connections) {
        std::fprintf(stderr, "only %d of %d connections established\n", established.load(), connections);
        return 1;
    }

    int status = 0;
    {
        Sink sink(clients);
        const std::string message(static_cast<std::size_t>(size), 'x');
        // Both passes use the same connections and the same Sink, so their figures differ only in
        // how the receivers are chosen.
        for (const char* channel : {"", "room"}) {
            Figures f{};
            if (!Measure(server, sink, channel, connections, rounds, message, f)) {
                std::fprintf(stderr, "a broadcast did not reach every client\n");
                status = 1;
                break;
            }
            std::printf("broadcast %d B to %d connections (%s), %d rounds: call p50 %.0f us p90 %.0f us; "
                        "last copy read p50 %.0f us p90 %.0f us\n",
                        size, connections, *channel ? "channel" : "live list", rounds, f.CallMedian, f.CallP90,
                        f.DeliveredMedian, f.DeliveredP90);
        }
    }
    clients.clear();
    server.SetActive(false);
    return status;
}

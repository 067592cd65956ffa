#pragma once
// Connections served by a few event loops instead of a thread each. Every loop owns the
// connections given to it: it reads one when its socket has data, lets the owner take what
// arrived (never waiting), writes what waits when the socket takes it, and closes it, lingering
// for queued output without holding up anything else.
#include "platform/net/EventLoop.h"
#include "platform/net/TcpConnection.h"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <thread>
#include <unordered_map>
#include <vector>

namespace qel::platform::net {

struct ReactorHooks {
    // On the loop's thread, once, before anything is read (after the TLS handshake of a
    // connection that began one with BeginTls).
    std::function<void(const std::shared_ptr<TcpConnection>&)> OnConnect;
    // On the loop's thread: the TLS handshake failed or ran out of time; the connection closes
    // without any other hook but OnEnded.
    std::function<void(const std::shared_ptr<TcpConnection>&, std::exception_ptr)> OnHandshakeFailed;
    // On the loop's thread whenever the connection has news: bytes in its input buffer, a wake
    // (Write or Wake from elsewhere), or the time it asked for with ServeAgainAt. Takes what is
    // there and never waits.
    std::function<void(const std::shared_ptr<TcpConnection>&)> OnServe;
    // On the loop's thread, once, when the connection is closing (before its queued output has
    // gone and its socket is closed). A connection cut off (queue over its bound, write
    // time-out) tells why in its AbortReason.
    std::function<void(const std::shared_ptr<TcpConnection>&)> OnDisconnect;
    // An error escaped a hook (a peer that closed gracefully is not reported); the connection
    // then closes.
    std::function<void(const std::shared_ptr<TcpConnection>&, std::exception_ptr)> OnException;
    // On the loop's thread, after a pass in which the connection asked for a thread of its own
    // (TcpConnection::AskForThread): the loop has let it go, and the owner serves it elsewhere.
    std::function<void(const std::shared_ptr<TcpConnection>&)> OnDetached;
    // On the loop's thread, after the socket was closed: the owner forgets the connection.
    std::function<void(const std::shared_ptr<TcpConnection>&)> OnEnded;
};

struct ReactorSettings {
    std::size_t Loops = 2;
    // Longest wait of a loop with nothing to do.
    std::chrono::milliseconds Tick{1000};
    // Input a connection may hold before it is read no further.
    std::size_t MaxBuffered = 1024 * 1024;
    // Threads kept idle for the work loops hand over (a request served on a thread), unless
    // the server has a thread pool of its own.
    std::size_t WorkThreadsKept = 32;
};

// Takes the connections waiting on listener `index` (never waiting) and gives each one that a
// loop should serve to `attach`, which makes it the calling loop's.
using AcceptHandler = std::function<void(std::size_t index,
                                         const std::function<void(std::shared_ptr<TcpConnection>)>& attach)>;

class Reactor {
public:
    // Starts the loops' threads; throws SocketError when a loop cannot be made.
    Reactor(ReactorSettings settings, ReactorHooks hooks);
    // Stops the loops: connections still open are closed without lingering.
    ~Reactor();
    Reactor(const Reactor&) = delete;
    Reactor& operator=(const Reactor&) = delete;

    // Any thread: the connection goes to the next loop, which serves it from now on; with
    // connected, OnConnect has been run for it already (it was served elsewhere until now).
    void Adopt(std::shared_ptr<TcpConnection> connection, bool connected = false);
    std::size_t LoopCount() const { return FLoops.size(); }
    // The loop that hosts the owner's timers.
    EventLoop& TimerLoop() { return FLoops.front()->Events; }
    // Any thread: every loop accepts from these listening sockets (non-blocking ones); one
    // loop wakes for a new connection.
    void Listen(std::vector<int> listeners, AcceptHandler accept);
    // Any thread: the loops stop watching the listeners. The result tells when none does any
    // more (they may then close); onStopped runs, on a loop's thread, when that happens.
    std::function<bool()> StopListening(std::function<void()> onStopped);

private:
    struct Served {
        std::shared_ptr<TcpConnection> Connection;
        std::uint32_t Interest = 0;
        EventLoop::TimerId Timer = 0;
        EventLoop::Clock::time_point TimerAt{};
        bool Handshaking = false;
        bool Closing = false;
    };
    struct Loop {
        EventLoop Events;
        std::unordered_map<TcpConnection*, Served> Connections;
        std::thread Thread;
        bool Listening = false;
    };

    void Attach(Loop& loop, const std::shared_ptr<TcpConnection>& connection, bool connected);
    void Connect(Loop& loop, Served& served);
    void ContinueHandshake(Loop& loop, TcpConnection* key);
    void Pass(Loop& loop, TcpConnection* key, std::uint32_t events);
    void Serve(Served& served, std::uint32_t events);
    void Report(const std::shared_ptr<TcpConnection>& connection);
    void Watch(Loop& loop, Served& served, std::uint32_t interest);
    void WakeAt(Loop& loop, Served& served, EventLoop::Clock::time_point at);
    void BeginClosing(Loop& loop, Served& served);
    void ContinueClosing(Loop& loop, TcpConnection* key);
    void Release(Loop& loop, TcpConnection* key);
    void Detach(Loop& loop, TcpConnection* key);
    void WatchListener(Loop& loop, std::size_t index);
    void AcceptOn(Loop& loop, std::size_t index);
    void CloseAll(Loop& loop);

    const ReactorSettings FSettings;
    const ReactorHooks FHooks;
    std::vector<std::unique_ptr<Loop>> FLoops;
    std::vector<int> FListeners;
    AcceptHandler FAccept;
    std::atomic<std::size_t> FNext{0};
};

} // namespace qel::platform::net

#include "platform/net/Reactor.h"

#include <sys/epoll.h>

#include <algorithm>

namespace qel::platform::net {

namespace {

constexpr std::uint32_t kInput = EPOLLIN | EPOLLRDHUP;
constexpr std::uint32_t kReadable = EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR;
constexpr auto kNever = EventLoop::Clock::time_point::max();
// A listener whose accept failed (out of descriptors) rests this long.
constexpr std::chrono::milliseconds kAcceptRetry{10};

} // namespace

Reactor::Reactor(ReactorSettings settings, ReactorHooks hooks) : FSettings(settings), FHooks(std::move(hooks))
{
    const std::size_t count = std::max<std::size_t>(1, FSettings.Loops);
    for (std::size_t i = 0; i < count; ++i)
        FLoops.push_back(std::make_unique<Loop>());
    for (auto& loop : FLoops)
        loop->Thread = std::thread([this, l = loop.get()] {
            l->Events.Run(FSettings.Tick);
            CloseAll(*l);
        });
}

Reactor::~Reactor()
{
    for (auto& loop : FLoops)
        loop->Events.Stop();
    for (auto& loop : FLoops)
        if (loop->Thread.joinable())
            loop->Thread.join();
}

void Reactor::Adopt(std::shared_ptr<TcpConnection> connection, bool connected)
{
    Loop& loop = *FLoops[FNext++ % FLoops.size()];
    loop.Events.Post(
        [this, &loop, connected, connection = std::move(connection)] { Attach(loop, connection, connected); });
}

void Reactor::Listen(std::vector<int> listeners, AcceptHandler accept)
{
    FListeners = std::move(listeners); // before any loop reads them: posted tasks follow
    FAccept = std::move(accept);
    for (auto& loop : FLoops)
        loop->Events.Post([this, l = loop.get()] {
            l->Listening = true;
            for (std::size_t i = 0; i < FListeners.size(); ++i)
                WatchListener(*l, i);
        });
}

std::function<bool()> Reactor::StopListening(std::function<void()> onStopped)
{
    auto left = std::make_shared<std::atomic<std::size_t>>(FLoops.size());
    for (auto& loop : FLoops) {
        auto stop = [this, left, onStopped, l = loop.get()] {
            l->Listening = false;
            for (const int handle : FListeners)
                l->Events.Remove(handle);
            if (--*left == 0 && onStopped)
                onStopped();
        };
        if (loop->Events.OnLoopThread())
            stop();
        else
            loop->Events.Post(std::move(stop));
    }
    return [left] { return left->load() == 0; };
}

void Reactor::WatchListener(Loop& loop, std::size_t index)
{
    loop.Events.Add(FListeners[index], EPOLLIN | EPOLLEXCLUSIVE,
                    [this, &loop, index](std::uint32_t) { AcceptOn(loop, index); });
}

void Reactor::AcceptOn(Loop& loop, std::size_t index)
{
    try {
        FAccept(index, [this, &loop](std::shared_ptr<TcpConnection> connection) { Attach(loop, connection, false); });
    } catch (...) {
        // Out of descriptors, say: the listener rests a moment instead of spinning.
        loop.Events.Remove(FListeners[index]);
        loop.Events.AddTimer(EventLoop::Clock::now() + kAcceptRetry, [this, &loop, index] {
            if (loop.Listening && !loop.Events.Watches(FListeners[index]))
                WatchListener(loop, index);
        });
    }
}

void Reactor::Attach(Loop& loop, const std::shared_ptr<TcpConnection>& connection, bool connected)
{
    TcpConnection* key = connection.get();
    connection->DriveBy([this, &loop, weak = std::weak_ptr<TcpConnection>(connection)] {
        loop.Events.Post([this, &loop, weak] {
            if (auto alive = weak.lock())
                Pass(loop, alive.get(), 0);
        });
    });
    Served& served = loop.Connections[key];
    served.Connection = connection;
    try {
        loop.Events.Add(connection->Handle(), kInput, [this, &loop, key](std::uint32_t events) { Pass(loop, key, events); });
    } catch (...) {
        Report(connection);
        connection->Abort();
        Release(loop, key);
        return;
    }
    served.Interest = kInput;
    if (connection->TlsHandshaking()) {
        served.Handshaking = true;
        ContinueHandshake(loop, key);
        return;
    }
    if (!connected)
        Connect(loop, served);
    Pass(loop, key, 0);
}

void Reactor::Connect(Loop& loop, Served& served)
{
    try {
        if (FHooks.OnConnect)
            FHooks.OnConnect(served.Connection);
    } catch (...) {
        Report(served.Connection);
        served.Connection->Disconnect();
    }
}

void Reactor::ContinueHandshake(Loop& loop, TcpConnection* key)
{
    Served& served = loop.Connections.at(key);
    TcpConnection& connection = *served.Connection;
    try {
        if (!connection.Connected()) { // the server stops
            Release(loop, key);
            return;
        }
        if (!connection.ContinueTls()) {
            Watch(loop, served, connection.HandshakeWantsWrite() ? static_cast<std::uint32_t>(EPOLLOUT) : kInput);
            WakeAt(loop, served, connection.HandshakeDeadline());
            return;
        }
    } catch (...) {
        if (FHooks.OnHandshakeFailed) {
            try {
                FHooks.OnHandshakeFailed(served.Connection, std::current_exception());
            } catch (...) {
            }
        }
        connection.Abort();
        Release(loop, key);
        return;
    }
    served.Handshaking = false;
    Connect(loop, served);
    Pass(loop, key, EPOLLIN); // application data may have come with the handshake's end
}

void Reactor::Pass(Loop& loop, TcpConnection* key, std::uint32_t events)
{
    const auto at = loop.Connections.find(key);
    if (at == loop.Connections.end())
        return; // released earlier in this pass
    Served& served = at->second;
    if (served.Closing) {
        ContinueClosing(loop, key);
        return;
    }
    if (served.Handshaking) {
        ContinueHandshake(loop, key);
        return;
    }
    Serve(served, events);
    TcpConnection& connection = *served.Connection;
    if (!connection.Connected()) {
        BeginClosing(loop, served);
        return;
    }
    if (connection.TakeThreadRequest() && FHooks.OnDetached) {
        Detach(loop, key);
        return;
    }
    bool waiting = false;
    try {
        waiting = connection.FlushReady();
    } catch (const SocketError& e) {
        if (!e.PeerClosedGracefully())
            Report(served.Connection);
        connection.Disconnect();
    } catch (...) {
        Report(served.Connection);
        connection.Disconnect();
    }
    if (!connection.Connected()) {
        BeginClosing(loop, served);
        return;
    }
    Watch(loop, served, (connection.WantsInput(FSettings.MaxBuffered) ? kInput : 0) | (waiting ? static_cast<std::uint32_t>(EPOLLOUT) : 0u));
    auto next = connection.TakeServeAt();
    if (connection.WantsInput(FSettings.MaxBuffered) && connection.ReadPending())
        next = EventLoop::Clock::now(); // the socket will not tell of what a read holds already
    if (waiting)
        next = std::min(next, connection.LingerDeadline()); // the write time-out is checked then
    WakeAt(loop, served, next);
}

void Reactor::Serve(Served& served, std::uint32_t events)
{
    const auto& connection = served.Connection;
    try {
        if ((events & kReadable) || connection->ReadPending())
            connection->ReadReady(FSettings.MaxBuffered);
        if (FHooks.OnServe)
            FHooks.OnServe(connection);
    } catch (const SocketError& e) {
        if (!e.PeerClosedGracefully())
            Report(connection);
        connection->Disconnect();
    } catch (...) {
        Report(connection);
        connection->Disconnect();
    }
}

void Reactor::Report(const std::shared_ptr<TcpConnection>& connection)
{
    if (!FHooks.OnException)
        return;
    try {
        FHooks.OnException(connection, std::current_exception());
    } catch (...) {
    }
}

void Reactor::Watch(Loop& loop, Served& served, std::uint32_t interest)
{
    if (interest == served.Interest)
        return;
    served.Interest = interest;
    // Watching for nothing (input held or buffered in full, nothing to send): a hang-up or error,
    // which epoll reports whatever is asked, is told once rather than on every wait.
    loop.Events.Modify(served.Connection->Handle(), interest != 0 ? interest : static_cast<std::uint32_t>(EPOLLET));
}

void Reactor::WakeAt(Loop& loop, Served& served, EventLoop::Clock::time_point at)
{
    if (served.Timer != 0 && served.TimerAt == at)
        return;
    if (served.Timer != 0)
        loop.Events.CancelTimer(served.Timer);
    served.Timer = 0;
    if (at == kNever)
        return;
    TcpConnection* key = served.Connection.get();
    served.TimerAt = at;
    served.Timer = loop.Events.AddTimer(at, [this, &loop, key] {
        if (const auto found = loop.Connections.find(key); found != loop.Connections.end())
            found->second.Timer = 0;
        Pass(loop, key, 0);
    });
}

void Reactor::BeginClosing(Loop& loop, Served& served)
{
    served.Closing = true;
    served.Connection->Disconnect();
    try {
        if (FHooks.OnDisconnect)
            FHooks.OnDisconnect(served.Connection);
    } catch (...) {
        Report(served.Connection);
    }
    ContinueClosing(loop, served.Connection.get());
}

void Reactor::ContinueClosing(Loop& loop, TcpConnection* key)
{
    Served& served = loop.Connections.at(key);
    if (served.Connection->LingerStep()) {
        Release(loop, key);
        return;
    }
    Watch(loop, served, EPOLLOUT);
    WakeAt(loop, served, served.Connection->LingerDeadline());
}

void Reactor::Release(Loop& loop, TcpConnection* key)
{
    const auto at = loop.Connections.find(key);
    Served& served = at->second;
    if (served.Timer != 0)
        loop.Events.CancelTimer(served.Timer);
    loop.Events.Forget(served.Connection->Handle()); // closed by Finish, without handing it to anyone
    const auto connection = std::move(served.Connection);
    loop.Connections.erase(at);
    connection->Finish();
    if (FHooks.OnEnded)
        FHooks.OnEnded(connection);
}

void Reactor::Detach(Loop& loop, TcpConnection* key)
{
    const auto at = loop.Connections.find(key);
    Served& served = at->second;
    if (served.Timer != 0)
        loop.Events.CancelTimer(served.Timer);
    loop.Events.Remove(served.Connection->Handle());
    const auto connection = std::move(served.Connection);
    loop.Connections.erase(at);
    connection->TakeServeAt();
    connection->LeaveLoop();
    FHooks.OnDetached(connection);
}

void Reactor::CloseAll(Loop& loop)
{
    std::vector<TcpConnection*> keys;
    for (const auto& [key, served] : loop.Connections)
        keys.push_back(key);
    for (TcpConnection* key : keys) {
        Served& served = loop.Connections.at(key);
        served.Connection->Abort();
        if (!served.Closing && !served.Handshaking) {
            served.Closing = true;
            try {
                if (FHooks.OnDisconnect)
                    FHooks.OnDisconnect(served.Connection);
            } catch (...) {
            }
        }
        Release(loop, key);
    }
}

} // namespace qel::platform::net

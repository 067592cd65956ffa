#pragma once
// The link to a load-balancer server: one WebSocket client connection, opened on a thread of
// the link's own when activated and opened again AutoRestart seconds after it was lost. Sends
// never wait: while the link is up they are queued on the connection; while it is being
// (re)opened they wait in a bounded queue that goes out once the connection has announced
// itself; what does not fit, or comes while no reconnect is due, is dropped with an error event.
#include "qelWebSocket_Client.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <variant>
#include <vector>

namespace qel {

inline constexpr std::string_view kLoadBalancerLinkDown =
    "Load balancer link is down: messages for other servers are dropped";
inline constexpr std::string_view kLoadBalancerQueueFull =
    "Load balancer link queue is full: messages for other servers are dropped";
inline constexpr std::size_t kLoadBalancerMaxPendingMessages = 1024;
inline constexpr std::size_t kLoadBalancerMaxPendingBytes = 16 * 1024 * 1024;

struct TqelWSLoadBalancerLinkOptions {
    std::string Host;
    std::uint16_t Port = 0;
    // Seconds between a lost (or failed) connection and the next attempt; 0 or less: none.
    std::int32_t AutoRestart = 0;
    // For the connection and its opening handshake. Short: a stop waits for an attempt under
    // way, and a load-balancer server sits on the servers' own network.
    std::chrono::milliseconds ConnectTimeout{2000};
    std::size_t MaxPendingMessages = kLoadBalancerMaxPendingMessages;
    std::size_t MaxPendingBytes = kLoadBalancerMaxPendingBytes;
};

class TqelWSLoadBalancerClient {
public:
    // Each runs on the link's threads. The connect event announces the server: it writes with
    // WriteNow, before anything the queue holds goes out.
    using TConnectEvent = std::function<void(TqelWSLoadBalancerClient* Link)>;
    using TDisconnectEvent = std::function<void(TqelWSLoadBalancerClient* Link, std::uint16_t Code)>;
    using TErrorEvent = std::function<void(TqelWSLoadBalancerClient* Link, const std::string& Error)>;
    using TMessageEvent = std::function<void(TqelWSLoadBalancerClient* Link, const std::string& Text)>;
    using TBinaryEvent = std::function<void(TqelWSLoadBalancerClient* Link, const std::vector<std::uint8_t>& Data)>;

    TqelWSLoadBalancerClient() = default;
    // Deactivates.
    ~TqelWSLoadBalancerClient();
    TqelWSLoadBalancerClient(const TqelWSLoadBalancerClient&) = delete;
    TqelWSLoadBalancerClient& operator=(const TqelWSLoadBalancerClient&) = delete;

    // Set before Activate.
    void SetOnConnect(TConnectEvent aValue) { FOnConnect = std::move(aValue); }
    void SetOnDisconnect(TDisconnectEvent aValue) { FOnDisconnect = std::move(aValue); }
    void SetOnError(TErrorEvent aValue) { FOnError = std::move(aValue); }
    void SetOnMessage(TMessageEvent aValue) { FOnMessage = std::move(aValue); }
    void SetOnBinary(TBinaryEvent aValue) { FOnBinary = std::move(aValue); }

    // Starts connecting; returns at once. Nothing when already active.
    void Activate(const TqelWSLoadBalancerLinkOptions& aOptions);
    // Closes the connection and waits for the link's threads; drops what is queued.
    // Not from one of the link's own events.
    void Deactivate();
    bool Active() const;
    // The connection is open and has announced itself.
    bool Connected() const;

    // For messages that only another server can deliver: sends, or queues while the link is
    // down and a reconnect is due; false when none is due or the queue is full (an error event
    // tells, once until the link is back).
    bool Send(std::string aText) { return Deliver(std::move(aText), true); }
    bool Send(std::vector<std::uint8_t> aData) { return Deliver(std::move(aData), true); }
    // For what is only worth sending on a live link (broadcasts, announcements): sends, or
    // queues while the connection is announcing itself; false, silently, while it is down.
    bool SendIfConnected(std::string aText) { return Deliver(std::move(aText), false); }
    bool SendIfConnected(std::vector<std::uint8_t> aData) { return Deliver(std::move(aData), false); }
    // From the connect event: writes at once, ahead of the queue. False when the connection went.
    bool WriteNow(const std::string& aText);
    // Messages waiting for the connection.
    std::size_t PendingCount() const;

private:
    using Pending = std::variant<std::string, std::vector<std::uint8_t>>;
    // Down: no connection (one may be on its way); Announcing: open, its connect event running.
    enum class LinkState { Down, Announcing, Up };

    void Run();
    // One connection from connect to its end; false when stopping.
    void RunConnection();
    bool WaitBeforeRetry();
    void OnClientConnect(TqelWSClient* aClient);
    void OnClientDisconnect(std::uint16_t aCode);
    bool Deliver(Pending aMessage, bool aKeepWhileDown);
    bool Enqueue(Pending aMessage);
    static void WriteTo(TqelWSClient& aClient, const Pending& aMessage);
    void ReportDrop(std::string_view aReason);
    void RaiseError(const std::string& aText);

    TqelWSLoadBalancerLinkOptions FOptions;
    mutable std::mutex FLock;
    std::condition_variable FChanged;
    bool FActive = false;
    bool FStopping = false;
    LinkState FState = LinkState::Down;
    bool FClientEnded = false;
    std::shared_ptr<TqelWSClient> FClient; // the connection being opened or open
    std::deque<Pending> FPending;
    std::size_t FPendingBytes = 0;
    std::size_t FDropped = 0; // since the last report
    std::thread FThread;

    TConnectEvent FOnConnect;
    TDisconnectEvent FOnDisconnect;
    TErrorEvent FOnError;
    TMessageEvent FOnMessage;
    TBinaryEvent FOnBinary;
};

} // namespace qel

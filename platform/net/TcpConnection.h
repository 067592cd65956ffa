#pragma once
// One accepted connection: its socket, optional TLS, input buffer, wake-up event and data slot.
#include "platform/net/Intercept.h"
#include "platform/net/Socket.h"

#include <atomic>
#include <cstdint>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace qel::platform::tls {
class TlsServerContext;
class TlsSession;
} // namespace qel::platform::tls

namespace qel::platform::net {

class TcpConnection {
public:
    TcpConnection(Socket socket, std::uint16_t bindingPort, std::shared_ptr<Intercept> intercept);
    // For a socket from AcceptNonBlocking, which already told the peer's address.
    TcpConnection(Socket socket, Endpoint peer, std::uint16_t bindingPort, std::shared_ptr<Intercept> intercept);
    ~TcpConnection();
    TcpConnection(const TcpConnection&) = delete;
    TcpConnection& operator=(const TcpConnection&) = delete;

    const Endpoint& Peer() const { return FPeer; }
    // Asked of the system on first use.
    const Endpoint& Local() const;
    // The port of the binding the connection arrived on.
    std::uint16_t BindingPort() const { return FBindingPort; }

    // Negotiates TLS before the first read; until then (or without it) the socket is plain.
    void StartTls(std::shared_ptr<tls::TlsServerContext> context, std::chrono::milliseconds timeout);
    bool IsTls() const { return FTls != nullptr; }
    std::string AlpnProtocol() const;

    // Bytes read but not yet consumed; only the connection's own thread touches it.
    std::vector<std::uint8_t>& InputBuffer() { return FInput; }
    // Waits up to the time-out for data and appends what arrived, never growing the buffer beyond
    // maxBuffered bytes. True when bytes were added; false on time-out, on Wake(), or when full.
    // Throws SocketError(PeerClosed) when the peer or Disconnect() closed the connection.
    bool CheckForData(std::chrono::milliseconds timeout, std::size_t maxBuffered = SIZE_MAX);

    // Any thread. Sends all of data; throws SocketError when the connection is gone.
    void Write(std::span<const std::uint8_t> data);
    // Any thread. Sends head and then body as one write (a frame header and its payload).
    void Write(std::span<const std::uint8_t> head, std::span<const std::uint8_t> body);
    void SetWriteTimeout(std::chrono::milliseconds timeout) { FWriteTimeout = timeout.count(); }

    void SetNoDelay(bool on) { FSocket.SetNoDelay(on); }
    void SetKeepAlive(bool on, std::chrono::milliseconds idle, std::chrono::milliseconds interval)
    {
        FSocket.SetKeepAlive(on, idle, interval);
    }

    // Any thread: closes the connection; its thread wakes and ends.
    void Disconnect();
    // Called by the thread that reads the connection, which then needs no wake-up of its own.
    void MarkServingThread() { FServingThread = std::this_thread::get_id(); }
    bool Connected() const { return !FClosed.load(); }
    // Any thread: wakes the connection's thread from its wait without closing.
    void Wake() { FWake.Signal(); }

    // The owner's per-connection object.
    std::shared_ptr<void> Data() const;
    void SetData(std::shared_ptr<void> data);

    Intercept* GetIntercept() const { return FIntercept.get(); }

private:
    std::size_t ReadSome(std::span<std::uint8_t> buffer);
    std::size_t ReadAvailable(std::size_t room);
    bool TlsPending();
    void WritePlain(std::span<const std::uint8_t> head, std::span<const std::uint8_t> body);
    void WriteTls(std::span<const std::uint8_t> data);
    void WaitUntilWritable(std::chrono::milliseconds limit);
    [[noreturn]] void ThrowClosed() const;

    Socket FSocket;
    Endpoint FPeer;
    mutable Endpoint FLocal;
    mutable std::once_flag FLocalKnown;
    std::uint16_t FBindingPort;
    std::shared_ptr<Intercept> FIntercept;
    WakeEvent FWake;
    std::unique_ptr<tls::TlsSession> FTls;
    std::mutex FTlsLock;   // an SSL object is used by one thread at a time
    std::mutex FWriteLock; // one writer at a time
    std::atomic<bool> FClosed{false};
    std::atomic<std::thread::id> FServingThread{};
    std::atomic<std::int64_t> FWriteTimeout{0};
    std::vector<std::uint8_t> FInput;
    std::vector<std::uint8_t> FTlsJoin; // head and body joined into one TLS record; under FWriteLock
    mutable std::mutex FDataLock;
    std::shared_ptr<void> FData;
};

} // namespace qel::platform::net

#pragma once
// One accepted connection: its socket, optional TLS, input buffer, outgoing queue, wake-up event
// and data slot.
//
// One thread serves the connection (its I/O context): only that thread reads, writes and closes
// the socket. Any thread may queue bytes with Write(); the serving thread sends them when the
// socket takes them, so a sender never waits for a peer.
#include "platform/net/Intercept.h"
#include "platform/net/OutgoingQueue.h"
#include "platform/net/Socket.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace qel::platform::tls {
class TlsClientContext;
class TlsServerContext;
class TlsSession;
} // namespace qel::platform::tls

namespace qel::platform::net {

// Defaults of the outgoing bounds.
inline constexpr std::size_t kDefaultMaxQueuedBytes = 16 * 1024 * 1024;
inline constexpr std::chrono::milliseconds kDefaultWriteTimeout{30000};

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

    // TLS runs through a session that never touches the socket: the connection reads the
    // ciphertext, feeds it in and takes the plaintext out, and sends what the session gives.
    // Serving thread: negotiates TLS before the first read, waiting; until then (or without it)
    // the socket is plain. Throws TlsError when the handshake fails or its time is up.
    void StartTls(std::shared_ptr<tls::TlsServerContext> context, std::chrono::milliseconds timeout);
    // Serving thread of a connection this side opened: the client handshake, waiting.
    void StartTlsClient(std::shared_ptr<tls::TlsClientContext> context, const std::string& serverName,
                        std::chrono::milliseconds timeout);
    // Loop thread: the server handshake begins here and goes on in ContinueTls, never waiting.
    void BeginTls(std::shared_ptr<tls::TlsServerContext> context, std::chrono::milliseconds timeout);
    // One turn of the handshake, never waiting: true once it is done. Until then the loop
    // watches the socket for what HandshakeWantsWrite tells, up to HandshakeDeadline. Throws
    // TlsError when the handshake fails or its time is up.
    bool ContinueTls();
    bool TlsHandshaking() const { return FTls && !FTlsStarted.load(); }
    bool HandshakeWantsWrite() const { return FCipherSent < FCipherOut.size(); }
    std::chrono::steady_clock::time_point HandshakeDeadline() const { return FHandshakeDeadline; }
    bool IsTls() const { return FTlsStarted.load(); }
    std::string AlpnProtocol() const;

    // Bytes read but not yet consumed; only the serving thread touches it.
    std::vector<std::uint8_t>& InputBuffer() { return FInput; }
    // Serving thread. Sends what is queued, then waits up to the time-out for data and appends
    // what arrived, never growing the buffer beyond maxBuffered bytes (nor reading while much
    // output waits, so a peer that does not read cannot make us read on). True when bytes were
    // added; false on time-out, on Wake(), or when full. With wakeBelow above 0 it also returns
    // false once no more than wakeBelow bytes wait to be sent (a producer held back by room).
    // Throws SocketError(PeerClosed) once the connection is closing, and SocketError(General)
    // with the reason when it was aborted (queue over its bound, write time-out).
    bool CheckForData(std::chrono::milliseconds timeout, std::size_t maxBuffered = SIZE_MAX, std::size_t wakeBelow = 0);
    // Serving thread: sends what the socket takes now, without waiting.
    void FlushNow();
    // Serving thread: sends until at most `below` bytes are queued, waiting for the socket.
    // For producers of long output (a file answer) between their pieces.
    void WaitForRoom(std::size_t below);

    // Any thread. Queues data for sending and returns at once; throws SocketError(PeerClosed)
    // when the connection is closing. A write that takes the queue past its bound aborts the
    // connection (its serving thread reports why) and is dropped.
    void Write(std::span<const std::uint8_t> data);
    void Write(std::vector<std::uint8_t>&& data);
    // Head and body go out back to back (a frame header and its payload).
    void Write(std::span<const std::uint8_t> head, std::span<const std::uint8_t> body);
    // 0 or less: the default of 30 s. A connection whose socket takes nothing for this long
    // while output waits is aborted.
    void SetWriteTimeout(std::chrono::milliseconds timeout);
    // 0: the default of 16 MiB.
    void SetMaxQueuedBytes(std::size_t bytes);
    std::size_t MaxQueuedBytes() const { return FOut.MaxBytes(); }
    // Bytes queued and not yet taken by the socket.
    std::size_t QueuedBytes() const { return FOut.Bytes(); }

    void SetNoDelay(bool on) { FSocket.SetNoDelay(on); }
    void SetKeepAlive(bool on, std::chrono::milliseconds idle, std::chrono::milliseconds interval)
    {
        FSocket.SetKeepAlive(on, idle, interval);
    }

    // Any thread: closes the connection after what is queued has been sent; no more is read.
    void Disconnect();
    // Any thread: closes at once and drops what is queued. A reason makes the serving thread
    // end with SocketError(General) carrying it.
    void Abort(const std::string& reason = {});
    // The reason given to Abort, if any.
    std::string AbortReason() const;
    // Serving thread, at the end: sends what is still queued (unless aborted, and while the
    // socket takes something within the write time-out), then closes the socket and the wake
    // event and frees the buffers. The object stays usable: writes fail, reads find nothing.
    void Finish();
    bool Released() const { return FReleased.load(); }

    // Called by the thread that serves the connection.
    void MarkServingThread() { FServingThread = std::this_thread::get_id(); }
    bool OnServingThread() const { return FServingThread.load() == std::this_thread::get_id(); }
    bool Connected() const { return !FClosed.load(); }
    // Any thread: makes the serving thread's CheckForData return false without closing.
    void Wake();

    // ---- Served by an event loop instead of a thread of its own ----
    // On the loop's thread: from now on that thread serves the connection, and wakes (a write
    // from elsewhere, Wake, Disconnect) call `waker`, which asks the loop for a pass.
    void DriveBy(std::function<void()> waker);
    // An event loop serves the connection (since DriveBy, until LeaveLoop).
    bool ServedByLoop() const { return FDriven.load(); }
    // Serving thread, never waits: takes what the socket (or TLS) has now, keeping the buffer
    // within maxBuffered. Throws SocketError as CheckForData does.
    std::size_t ReadReady(std::size_t maxBuffered);
    // Whether a pass should read: room in the buffer, not much output waiting, and no input hold.
    bool WantsInput(std::size_t maxBuffered) const;
    // Any thread: takes no more input from the socket until as many ResumeInput calls (see
    // HoldInput): a loop stops watching it for input, CheckForData reads nothing, and the owner
    // leaves what it has buffered. The last resume wakes the serving thread.
    void PauseInput() { ++FInputHolds; }
    void ResumeInput();
    bool InputHeld() const { return FInputHolds.load() > 0; }
    // A read has something the socket will not announce: input TLS took from it already, or
    // an end (or error) met after the bytes last read, kept for the next read.
    bool ReadPending();
    // Serving thread, never waits: sends what the socket takes now; aborts past the write
    // time-out. True while output still waits (the loop then watches for writability), and
    // for a TLS session that must read before it can write.
    bool FlushReady();
    // Serving thread, closing, never waits: what was queued goes while the peer takes it. True
    // once nothing more will go (all sent, aborted, the peer gone, or the write time-out).
    bool LingerStep();
    // Serving thread: under a loop, the next pass comes by this time even when nothing else
    // happens (the earliest asked for in a pass counts). The loop takes it after each pass.
    void ServeAgainAt(std::chrono::steady_clock::time_point at) { FServeAt = std::min(FServeAt, at); }
    std::chrono::steady_clock::time_point TakeServeAt()
    {
        return std::exchange(FServeAt, std::chrono::steady_clock::time_point::max());
    }
    // Serving thread under a loop: after this pass the loop lets the connection go to a thread of
    // its own (for work that waits). The loop takes the request after each pass.
    void AskForThread() { FThreadAsked = true; }
    bool TakeThreadRequest() { return std::exchange(FThreadAsked, false); }
    // The loop letting go: wakes go to the wake event again, for the thread that serves next
    // (which marks itself).
    void LeaveLoop();
    // When the loop should give up lingering.
    std::chrono::steady_clock::time_point LingerDeadline() const { return WriteDeadline(); }
    int Handle() const { return FSocket.Handle(); }

    // The owner's per-connection object.
    std::shared_ptr<void> Data() const;
    void SetData(std::shared_ptr<void> data);

    Intercept* GetIntercept() const { return FIntercept.get(); }

private:
    enum class Flush { Done, WantWrite, WantRead };
    std::size_t ReadSome(std::span<std::uint8_t> buffer);
    std::size_t ReadTls(std::span<std::uint8_t> buffer);
    // Takes what the socket has (one piece) into the TLS session; false when it had nothing.
    bool ReceiveCiphertext();
    // Sends the session's ciphertext while the socket takes it; true once none waits.
    bool SendCiphertext();
    // One turn of a handshake: what the socket has goes in, what the session answers goes out.
    bool HandshakeStep();
    void RunHandshake();
    std::size_t ReadAvailable(std::size_t room);
    // Sends what the socket takes now; notes progress for the write time-out.
    Flush FlushSome();
    Flush FlushPlain();
    Flush FlushTls();
    // Encrypts the next piece of what is queued; false when nothing is.
    bool EncryptQueued();
    void NoteSent(std::span<const std::uint8_t> bytes);
    // Waits for the socket and the wake event, at most until the given time.
    SocketEvents WaitSocket(bool forInput, Flush output, std::chrono::steady_clock::time_point until);
    void ThrowIfEnded() const;
    std::chrono::steady_clock::time_point WriteDeadline() const;
    // Aborts when output waits and the socket took nothing within the write time-out.
    void CheckWriteProgress(Flush output);
    std::size_t ReadPauseBytes() const;
    void TlsStarted();
    void SendCloseNotify();
    void TakeQueued();
    void Linger();
    void SignalWake();
    void WakeServer();
    // The wake event, made on first use, for a thread about to wait on it.
    WakeEvent* ThreadWake();
    [[noreturn]] void ThrowClosed() const;

    Socket FSocket;
    Endpoint FPeer;
    mutable Endpoint FLocal;
    mutable std::mutex FLocalLock; // not call_once: its completion always costs a futex wake
    mutable bool FLocalKnown = false;
    std::uint16_t FBindingPort;
    std::shared_ptr<Intercept> FIntercept;

    // The wake event is made when a thread first waits on it or signals it (a connection served
    // by a loop never needs one), and signalled under FWakeLock, so never once closed.
    std::mutex FWakeLock;
    WakeEvent FWake{WakeEvent::Deferred{}};
    std::function<void()> FWaker; // set when an event loop serves the connection
    std::atomic<bool> FDriven{false};
    std::chrono::steady_clock::time_point FServeAt = std::chrono::steady_clock::time_point::max();
    bool FThreadAsked = false;
    std::atomic<bool> FWakeRequested{false};
    std::atomic<int> FInputHolds{0};

    std::unique_ptr<tls::TlsSession> FTls;
    std::atomic<bool> FTlsStarted{false};
    std::chrono::steady_clock::time_point FHandshakeDeadline{};
    std::vector<std::uint8_t> FTlsStage; // joined queued buffers, encrypted piece by piece
    std::size_t FTlsStageSent = 0;
    std::vector<std::uint8_t> FCipherOut; // the session's ciphertext the socket has not taken yet
    std::size_t FCipherSent = 0;

    OutgoingQueue FOut;
    std::deque<OutgoingQueue::Buffer> FSending; // taken from the queue by the serving thread
    std::size_t FSendingOffset = 0;              // bytes of FSending.front() already sent
    std::atomic<std::int64_t> FWriteTimeoutMs{kDefaultWriteTimeout.count()};
    std::chrono::steady_clock::time_point FLastProgress;

    std::atomic<bool> FClosed{false};
    std::atomic<bool> FAborted{false};
    std::atomic<bool> FReleased{false};
    mutable std::mutex FInfoLock; // the abort reason and the ALPN protocol
    std::string FAbortReason;
    std::string FAlpn;
    std::atomic<std::thread::id> FServingThread{};
    std::vector<std::uint8_t> FInput;
    std::exception_ptr FReadEnd; // met behind bytes still to be handed over
    mutable std::mutex FDataLock;
    std::shared_ptr<void> FData;
};

// Any thread: pauses the connection's input for as long as the result lives (any thread may
// drop it), so whoever waits for something holds the connection, never the thread serving it.
std::shared_ptr<void> HoldInput(std::shared_ptr<TcpConnection> connection);

} // namespace qel::platform::net

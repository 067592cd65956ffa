#include "platform/net/TcpConnection.h"

#include "platform/gui/MainThreadDispatcher.h"
#include "platform/tls/TlsError.h"
#include "platform/tls/TlsSession.h"

#include <algorithm>
#include <array>

namespace qel::platform::net {

namespace {
using Clock = std::chrono::steady_clock;

constexpr std::size_t kReadChunk = 65536;
// While this much output waits the serving thread reads no more: a peer that does not read
// cannot make the server take (and answer) more of its input.
constexpr std::size_t kReadPauseBytes = 4 * 1024 * 1024;
// Queued buffers handed to one gathered send.
constexpr std::size_t kGatherBuffers = 64;
// Small queued buffers are joined into TLS records of up to this size.
constexpr std::size_t kTlsStageBytes = 64 * 1024;
// A larger staging buffer is not kept for the next write.
constexpr std::size_t kKeepStageCapacity = 256 * 1024;
// Ciphertext taken from the socket at a time: a few records' worth.
constexpr std::size_t kCipherChunk = 32 * 1024;

std::chrono::milliseconds Until(Clock::time_point until)
{
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now());
    return std::max(left, std::chrono::milliseconds(0));
}

std::string OverBoundText(std::size_t bound, std::size_t size)
{
    return "Connection closed: more than " + std::to_string(bound) +
           " bytes would wait to be sent (the peer is not reading; refused a write of " + std::to_string(size) +
           " bytes).";
}

std::string WriteTimeoutText(std::chrono::milliseconds timeout)
{
    return "Connection closed: the peer took nothing of the waiting output for " + std::to_string(timeout.count()) +
           " ms (write time-out).";
}
} // namespace

TcpConnection::TcpConnection(Socket socket, std::uint16_t bindingPort, std::shared_ptr<Intercept> intercept)
    : FSocket(std::move(socket)), FBindingPort(bindingPort), FIntercept(std::move(intercept))
{
    FPeer = FSocket.PeerEndpoint();
    FSocket.SetNonBlocking(true);
    FOut.SetMaxBytes(kDefaultMaxQueuedBytes);
    FLastProgress = Clock::now();
}

TcpConnection::TcpConnection(Socket socket, Endpoint peer, std::uint16_t bindingPort,
                             std::shared_ptr<Intercept> intercept)
    : FSocket(std::move(socket)), FPeer(std::move(peer)), FBindingPort(bindingPort), FIntercept(std::move(intercept))
{
    FOut.SetMaxBytes(kDefaultMaxQueuedBytes);
    FLastProgress = Clock::now();
}

TcpConnection::~TcpConnection() = default;

const Endpoint& TcpConnection::Local() const
{
    std::lock_guard l(FLocalLock);
    if (!FLocalKnown) {
        FLocal = FSocket.LocalEndpoint();
        FLocalKnown = true;
    }
    return FLocal;
}

// ---- TLS ------------------------------------------------------------------------------------

void TcpConnection::StartTls(std::shared_ptr<tls::TlsServerContext> context, std::chrono::milliseconds timeout)
{
    BeginTls(std::move(context), timeout);
    RunHandshake();
}

void TcpConnection::StartTlsClient(std::shared_ptr<tls::TlsClientContext> context, const std::string& serverName,
                                   std::chrono::milliseconds timeout)
{
    FTls = std::make_unique<tls::TlsSession>(std::move(context), serverName);
    FHandshakeDeadline = Clock::now() + timeout;
    RunHandshake();
}

void TcpConnection::BeginTls(std::shared_ptr<tls::TlsServerContext> context, std::chrono::milliseconds timeout)
{
    FTls = std::make_unique<tls::TlsSession>(std::move(context));
    FHandshakeDeadline = Clock::now() + timeout;
}

bool TcpConnection::ContinueTls()
{
    if (HandshakeStep())
        return true;
    if (Clock::now() >= FHandshakeDeadline)
        throw tls::TlsError("TLS handshake: timed out");
    return false;
}

// The thread's way: turns of the handshake with waits for the socket between them.
void TcpConnection::RunHandshake()
{
    while (!ContinueTls()) {
        const bool write = HandshakeWantsWrite();
        const auto events = FSocket.Wait(!write, write, Until(FHandshakeDeadline), ThreadWake());
        if (events.Woken)
            ThrowClosed();
    }
}

bool TcpConnection::HandshakeStep()
{
    bool done = false;
    try {
        SendCiphertext();
        for (done = FTls->Handshake(); !done && ReceiveCiphertext(); done = FTls->Handshake()) {
        }
    } catch (const tls::TlsError&) {
        try {
            SendCiphertext(); // the alert telling the peer why, if the socket takes it now
        } catch (const SocketError&) {
        }
        throw;
    }
    SendCiphertext();
    if (done)
        TlsStarted();
    return done;
}

void TcpConnection::TlsStarted()
{
    {
        std::lock_guard l(FInfoLock);
        FAlpn = FTls->SelectedProtocol();
    }
    FTlsStarted = true;
}

std::string TcpConnection::AlpnProtocol() const
{
    std::lock_guard l(FInfoLock);
    return FAlpn;
}

bool TcpConnection::ReadPending()
{
    return FReadEnd || (FTls && FTls->Pending());
}

// ---- Reading --------------------------------------------------------------------------------

std::size_t TcpConnection::ReadSome(std::span<std::uint8_t> buffer)
{
    return FTls ? ReadTls(buffer) : FSocket.Receive(buffer);
}

// What the session can decrypt, fed from the socket while it needs more.
std::size_t TcpConnection::ReadTls(std::span<std::uint8_t> buffer)
{
    for (;;) {
        const std::size_t n = FTls->Read(buffer);
        if (n > 0)
            return n;
        if (!ReceiveCiphertext())
            return 0;
    }
}

// At the end of the stream the session is told, and the caller's next turn with it reports
// the end as the session sees it.
bool TcpConnection::ReceiveCiphertext()
{
    if (FTls->InputEnded())
        ThrowClosed();
    std::array<std::uint8_t, kCipherChunk> chunk;
    std::size_t n = 0;
    try {
        n = FSocket.Receive(chunk);
    } catch (const SocketError& e) {
        if (!e.PeerClosedGracefully())
            throw;
        FTls->EndInput();
        return true;
    }
    FTls->Feed(std::span(chunk.data(), n));
    return n > 0;
}

// Takes what the socket (or TLS) has now, up to room bytes.
std::size_t TcpConnection::ReadAvailable(std::size_t room)
{
    if (FReadEnd)
        std::rethrow_exception(std::exchange(FReadEnd, nullptr));
    std::array<std::uint8_t, kReadChunk> chunk;
    std::size_t total = 0;
    while (total < room) {
        std::size_t n = 0;
        try {
            n = ReadSome(std::span(chunk.data(), std::min(chunk.size(), room - total)));
        } catch (...) {
            if (total == 0)
                throw;
            FReadEnd = std::current_exception(); // what came before it is handed over first
            break;
        }
        if (n == 0)
            break;
        FInput.insert(FInput.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(n));
        if (FIntercept)
            FIntercept->Received(*this, std::span(chunk.data(), n));
        total += n;
        if (n < chunk.size() && !ReadPending())
            break;
    }
    return total;
}

std::size_t TcpConnection::ReadPauseBytes() const
{
    return std::max<std::size_t>(1, std::min(kReadPauseBytes, FOut.MaxBytes() / 2));
}

bool TcpConnection::CheckForData(std::chrono::milliseconds timeout, std::size_t maxBuffered, std::size_t wakeBelow)
{
    const auto until = Clock::now() + timeout;
    for (;;) {
        ThrowIfEnded();
        const Flush output = FlushSome();
        CheckWriteProgress(output);
        ThrowIfEnded();
        if (FWakeRequested.exchange(false) || (wakeBelow > 0 && FOut.Bytes() <= wakeBelow))
            return false;
        const bool full = FInput.size() >= maxBuffered;
        const bool wantInput = !full && !InputHeld() && FOut.Bytes() < ReadPauseBytes();
        if (wantInput && ReadPending())
            return ReadAvailable(maxBuffered - FInput.size()) > 0;
        if (full && output == Flush::Done)
            return false;
        const auto events = WaitSocket(wantInput, output, until);
        if (FWakeRequested.exchange(false))
            return false;
        ThrowIfEnded();
        if (events.Readable && wantInput && ReadAvailable(maxBuffered - FInput.size()) > 0)
            return true;
        if (Clock::now() >= until)
            return false;
    }
}

// ---- Writing --------------------------------------------------------------------------------

void TcpConnection::SetWriteTimeout(std::chrono::milliseconds timeout)
{
    FWriteTimeoutMs = timeout.count() > 0 ? timeout.count() : kDefaultWriteTimeout.count();
}

void TcpConnection::SetMaxQueuedBytes(std::size_t bytes)
{
    FOut.SetMaxBytes(bytes > 0 ? bytes : kDefaultMaxQueuedBytes);
}

void TcpConnection::Write(std::span<const std::uint8_t> data)
{
    Write(OutgoingQueue::Buffer(data.begin(), data.end()));
}

void TcpConnection::Write(std::vector<std::uint8_t>&& data)
{
    if (data.empty()) {
        if (FOut.Closed())
            ThrowClosed();
        return;
    }
    const std::size_t size = data.size();
    switch (FOut.Add(std::move(data))) {
    case OutgoingQueue::Push::Closed: ThrowClosed();
    case OutgoingQueue::Push::OverBound: Abort(OverBoundText(FOut.MaxBytes(), size)); return;
    case OutgoingQueue::Push::QueuedFirst:
        WakeServer();
        return;
    case OutgoingQueue::Push::Queued: return;
    }
}

void TcpConnection::Write(std::span<const std::uint8_t> head, std::span<const std::uint8_t> body)
{
    OutgoingQueue::Buffer joined;
    joined.reserve(head.size() + body.size());
    joined.insert(joined.end(), head.begin(), head.end());
    joined.insert(joined.end(), body.begin(), body.end());
    Write(std::move(joined));
}

void TcpConnection::TakeQueued()
{
    if (FSending.empty())
        FLastProgress = Clock::now(); // all earlier output went: the time-out starts afresh
    if (FSending.size() < kGatherBuffers)
        FOut.TakeInto(FSending, kGatherBuffers - FSending.size());
}

void TcpConnection::NoteSent(std::span<const std::uint8_t> bytes)
{
    FOut.Sent(bytes.size());
    FLastProgress = Clock::now();
    if (FIntercept)
        FIntercept->Sent(*this, bytes);
}

TcpConnection::Flush TcpConnection::FlushSome()
{
    return FTls ? FlushTls() : FlushPlain();
}

TcpConnection::Flush TcpConnection::FlushPlain()
{
    for (;;) {
        TakeQueued();
        if (FSending.empty())
            return Flush::Done;
        std::array<std::span<const std::uint8_t>, kGatherBuffers> parts;
        std::size_t count = 0;
        for (const auto& buffer : FSending) {
            if (count == parts.size())
                break;
            parts[count] = count == 0 ? std::span(buffer).subspan(FSendingOffset) : std::span(buffer);
            ++count;
        }
        std::size_t sent = FSocket.SendGather(std::span(parts.data(), count));
        if (sent == 0)
            return Flush::WantWrite;
        // The sent bytes leave the front buffers, the first of which may be cut.
        while (sent > 0) {
            auto& front = FSending.front();
            const std::size_t take = std::min(sent, front.size() - FSendingOffset);
            NoteSent(std::span(front).subspan(FSendingOffset, take));
            sent -= take;
            FSendingOffset += take;
            if (FSendingOffset == front.size()) {
                FSending.pop_front();
                FSendingOffset = 0;
            }
        }
    }
}

// Queued plaintext goes through the session a piece at a time, each piece's ciphertext sent
// before the next is encrypted, so what waits beyond the queue stays small.
TcpConnection::Flush TcpConnection::FlushTls()
{
    for (;;) {
        if (!SendCiphertext())
            return Flush::WantWrite;
        if (!FTlsStarted.load())
            return FOut.Bytes() > 0 ? Flush::WantRead : Flush::Done; // output waits for the handshake
        if (!EncryptQueued())
            return Flush::Done;
    }
}

bool TcpConnection::EncryptQueued()
{
    if (FTlsStageSent == FTlsStage.size()) {
        FTlsStageSent = 0;
        FTlsStage.clear();
        if (FTlsStage.capacity() > kKeepStageCapacity)
            std::vector<std::uint8_t>().swap(FTlsStage);
        TakeQueued();
        if (FSending.empty())
            return false;
        if (FSending.front().size() >= kTlsStageBytes) {
            FTlsStage = std::move(FSending.front()); // a large buffer goes as it is
            FSending.pop_front();
        }
        while (!FSending.empty() && FTlsStage.size() + FSending.front().size() <= kTlsStageBytes) {
            FTlsStage.insert(FTlsStage.end(), FSending.front().begin(), FSending.front().end());
            FSending.pop_front();
        }
    }
    const auto piece = std::span(FTlsStage).subspan(FTlsStageSent);
    const std::size_t written = FTls->Write(piece.first(std::min(piece.size(), kTlsStageBytes)));
    if (written == 0)
        return false;
    NoteSent(piece.first(written));
    FTlsStageSent += written;
    return true;
}

bool TcpConnection::SendCiphertext()
{
    FTls->TakeOutput(FCipherOut);
    while (FCipherSent < FCipherOut.size()) {
        const std::size_t sent = FSocket.Send(std::span(FCipherOut).subspan(FCipherSent));
        if (sent == 0)
            return false;
        FCipherSent += sent;
        FLastProgress = Clock::now();
    }
    FCipherOut.clear();
    FCipherSent = 0;
    if (FCipherOut.capacity() > kKeepStageCapacity)
        std::vector<std::uint8_t>().swap(FCipherOut);
    return true;
}

Clock::time_point TcpConnection::WriteDeadline() const
{
    return FLastProgress + std::chrono::milliseconds(FWriteTimeoutMs.load());
}

void TcpConnection::CheckWriteProgress(Flush output)
{
    if (output != Flush::Done && Clock::now() >= WriteDeadline())
        Abort(WriteTimeoutText(std::chrono::milliseconds(FWriteTimeoutMs.load())));
}

SocketEvents TcpConnection::WaitSocket(bool forInput, Flush output, Clock::time_point until)
{
    if (output != Flush::Done)
        until = std::min(until, WriteDeadline());
    const auto events = FSocket.Wait(forInput || output == Flush::WantRead, output == Flush::WantWrite, Until(until),
                                     ThreadWake());
    if (events.Woken)
        FWake.Drain();
    return events;
}

void TcpConnection::FlushNow()
{
    if (!FReleased.load() && !FAborted.load())
        CheckWriteProgress(FlushSome());
}

void TcpConnection::WaitForRoom(std::size_t below)
{
    for (;;) {
        ThrowIfEnded();
        const Flush output = FlushSome();
        CheckWriteProgress(output);
        ThrowIfEnded();
        if (FOut.Bytes() <= below || output == Flush::Done)
            return;
        WaitSocket(false, output, WriteDeadline());
    }
}

// ---- Served by an event loop ----------------------------------------------------------------

void TcpConnection::DriveBy(std::function<void()> waker)
{
    MarkServingThread();
    std::lock_guard l(FWakeLock);
    FWaker = std::move(waker);
    FDriven = true;
    FWake.Release(); // made for a thread (a TLS handshake); a thread serving later makes it again
}

void TcpConnection::LeaveLoop()
{
    std::lock_guard l(FWakeLock);
    FWaker = nullptr;
    FDriven = false;
    FServingThread = std::thread::id{};
}

std::size_t TcpConnection::ReadReady(std::size_t maxBuffered)
{
    ThrowIfEnded();
    if (!WantsInput(maxBuffered))
        return 0;
    return ReadAvailable(maxBuffered - FInput.size());
}

bool TcpConnection::WantsInput(std::size_t maxBuffered) const
{
    return !FClosed.load() && !InputHeld() && FInput.size() < maxBuffered && FOut.Bytes() < ReadPauseBytes();
}

void TcpConnection::ResumeInput()
{
    if (--FInputHolds == 0)
        Wake();
}

std::shared_ptr<void> HoldInput(std::shared_ptr<TcpConnection> connection)
{
    struct Hold {
        explicit Hold(std::shared_ptr<TcpConnection> aConnection) : Connection(std::move(aConnection))
        {
            Connection->PauseInput();
        }
        ~Hold() { Connection->ResumeInput(); }
        Hold(const Hold&) = delete;
        Hold& operator=(const Hold&) = delete;
        std::shared_ptr<TcpConnection> Connection;
    };
    return std::make_shared<Hold>(std::move(connection));
}

bool TcpConnection::FlushReady()
{
    if (FReleased.load() || FAborted.load())
        return false;
    const Flush output = FlushSome();
    CheckWriteProgress(output);
    return output != Flush::Done && !FAborted.load();
}

bool TcpConnection::LingerStep()
{
    if (FAborted.load() || FReleased.load())
        return true;
    try {
        const Flush output = FlushSome();
        return output == Flush::Done || Clock::now() >= WriteDeadline();
    } catch (const std::exception&) {
        return true; // the peer went away: nothing more can be sent
    }
}

// ---- Closing --------------------------------------------------------------------------------

void TcpConnection::ThrowClosed() const
{
    throw SocketError(SocketError::PeerClosed, 0, std::string(kPeerClosedGracefully));
}

void TcpConnection::ThrowIfEnded() const
{
    if (!FClosed.load())
        return;
    const std::string reason = AbortReason();
    if (FAborted.load() && !reason.empty())
        throw SocketError(SocketError::General, 0, reason);
    ThrowClosed();
}

// A thread of its own needs no wake from itself; a loop serving many connections always gets
// the pass asked for.
void TcpConnection::WakeServer()
{
    if (FDriven.load() || !OnServingThread())
        SignalWake();
}

void TcpConnection::SignalWake()
{
    std::lock_guard l(FWakeLock);
    if (FReleased.load())
        return;
    if (FWaker) {
        FWaker();
        return;
    }
    try {
        FWake.Open(); // a thread that waits later finds the signal
    } catch (const SocketError&) {
        return; // a waiter that cannot make it fails on its own; queued work is seen before waiting
    }
    FWake.Signal();
}

WakeEvent* TcpConnection::ThreadWake()
{
    std::lock_guard l(FWakeLock);
    FWake.Open();
    return &FWake;
}

void TcpConnection::Wake()
{
    FWakeRequested = true;
    WakeServer();
}

// Only the serving thread shuts the socket down and closes it (a descriptor closed elsewhere
// could be reused by a new connection before a late shutdown reaches it); others wake it.
void TcpConnection::Disconnect()
{
    if (FClosed.exchange(true))
        return;
    FOut.Close(false);
    WakeServer();
    gui::MainThreadDispatcher::NotifyChanged(); // a producer waiting for the main thread gives up
}

void TcpConnection::Abort(const std::string& reason)
{
    {
        std::lock_guard l(FInfoLock);
        if (!reason.empty() && FAbortReason.empty())
            FAbortReason = reason;
    }
    FAborted = true;
    FClosed = true;
    FOut.Close(true);
    WakeServer();
    gui::MainThreadDispatcher::NotifyChanged();
}

std::string TcpConnection::AbortReason() const
{
    std::lock_guard l(FInfoLock);
    return FAbortReason;
}

// What was queued before the close still goes, as long as the peer keeps taking it.
void TcpConnection::Linger()
{
    try {
        for (;;) {
            if (FAborted.load())
                return;
            const Flush output = FlushSome();
            if (output == Flush::Done || Clock::now() >= WriteDeadline())
                return;
            WaitSocket(false, output, WriteDeadline());
        }
    } catch (const std::exception&) {
        // the peer went away: nothing more can be sent
    }
}

// Without waiting: a peer that takes nothing now does not get it.
void TcpConnection::SendCloseNotify()
{
    FTls->Shutdown();
    try {
        SendCiphertext();
    } catch (const SocketError&) {
    }
}

void TcpConnection::Finish()
{
    if (FReleased.load())
        return;
    FClosed = true;
    FOut.Close(false);
    Linger();
    Local(); // known before the socket goes
    if (FTls && FTlsStarted.load() && !FAborted.load())
        SendCloseNotify();
    FTls.reset();
    {
        std::lock_guard l(FWakeLock);
        FReleased = true;
        FWake.Close();
    }
    FSocket.Close();
    FOut.Close(true);
    FSending.clear();
    std::vector<std::uint8_t>().swap(FTlsStage);
    std::vector<std::uint8_t>().swap(FCipherOut);
    std::vector<std::uint8_t>().swap(FInput);
}

// ---- Data slot ------------------------------------------------------------------------------

std::shared_ptr<void> TcpConnection::Data() const
{
    std::lock_guard l(FDataLock);
    return FData;
}

void TcpConnection::SetData(std::shared_ptr<void> data)
{
    std::lock_guard l(FDataLock);
    FData = std::move(data);
}

} // namespace qel::platform::net

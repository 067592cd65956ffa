/*
 * Opens a connection and completes the opening handshake on the caller's thread, then hands the
 * connection to a reader thread that turns incoming bytes into events. The reader runs short
 * passes until an error, a close frame or an expired close deadline ends it, and reports that end
 * last of all. Sends from other threads and the reader's own pong and close replies meet in
 * WriteFrame, which masks and queues them. The two sides share a few atomics: FConnected opens and
 * shuts the way for writes, FCloseSent lets one close frame out, and FCloseDeadline limits the
 * wait for the server's answer.
 */
#include "qelWebSocket_Client.h"

#include "platform/tls/TlsClientContext.h"

namespace qel {

using Clock = std::chrono::steady_clock;
using platform::net::SocketError;

namespace {
// How long the server has to answer a close frame, and how long the destructor waits for it.
constexpr auto kCloseGrace = std::chrono::seconds(5);
constexpr auto kEndWait = std::chrono::seconds(1);
// Bounds how late ReadPass notices that the close deadline has passed while no input arrives.
constexpr auto kReadPass = std::chrono::milliseconds(500);

// Clamps at zero, so a passed deadline never yields a negative time-out. The cast drops fractions:
// 0.9 ms left counts as none.
std::chrono::milliseconds Left(Clock::time_point aDeadline)
{
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(aDeadline - Clock::now());
    return left.count() > 0 ? left : std::chrono::milliseconds(0);
}

// The last field is true for a host with a colon, as in the IPv6 literal "::1".
platform::net::Endpoint EndpointOf(const TqelWSClientOptions& aOptions)
{
    return {aOptions.Host, aOptions.Port, aOptions.Host.find(':') != std::string::npos};
}
} // namespace

TqelWSClient::TqelWSClient(TqelWSClientOptions aOptions) : FOptions(std::move(aOptions))
{
    auto& settings = FReader.Settings();
    // Frames from a server arrive unmasked (RFC 6455 section 5.1), unlike those WriteFrame sends.
    settings.MustBeMasked = false;
    settings.MaxMessageSize = FOptions.MaxMessageSize;
    settings.FragmentedMessages = FOptions.FragmentedMessages;
}

TqelWSClient::~TqelWSClient()
{
    // The thread is joinable only after a successful Connect. Its end is awaited for kEndWait,
    // which is shorter than kCloseGrace, so a silent server leads to Abort here and not to the
    // full grace period. The join must come before the members go, because the reader uses them
    // and runs the handlers.
    if (FReaderThread.joinable()) {
        try {
            Close();
        } catch (...) {
        }
        if (!WaitForEnd(kEndWait))
            FConnection->Abort();
        FReaderThread.join();
    } else if (FConnection) {
        FConnection->Finish(); // a connect that failed: this thread served it
    }
}

// ---- Connecting ---------------------------------------------------------------------------

void TqelWSClient::Connect()
{
    // FConnection is set as soon as the socket is open, so a later TLS or handshake failure also
    // uses up the object.
    if (FConnection)
        throw TqelWSException("The WebSocket client connects once");
    // One deadline covers all steps: with a time-out of 10000 ms, a socket that takes 4 s to open
    // leaves 6 s for TLS and the handshake.
    const auto deadline = Clock::now() + FOptions.ConnectTimeout;
    try {
        OpenSocket(deadline);
        Handshake(deadline);
    } catch (const TqelWSException&) {
        throw;
    } catch (const std::exception& e) {
        throw TqelWSException(e.what());
    }
    // Must be set before the thread starts, since WriteFrame refuses to send without it and
    // FOnConnect may already want to write.
    FConnected = true;
    FReaderThread = std::thread([this] { ReadLoop(); });
}

void TqelWSClient::OpenSocket(Clock::time_point aDeadline)
{
    auto socket = platform::net::Socket::Connect(EndpointOf(FOptions), Left(aDeadline));
    FConnection = std::make_shared<platform::net::TcpConnection>(std::move(socket), FOptions.Port, nullptr);
    FConnection->MarkServingThread();
    FConnection->SetNoDelay(true);
    if (FOptions.MaxQueuedBytes > 0)
        FConnection->SetMaxQueuedBytes(FOptions.MaxQueuedBytes);
    if (!FOptions.TLS)
        return;
    platform::tls::TlsClientSettings tls;
    tls.Version = FOptions.TLSVersion;
    tls.VerifyPeer = FOptions.VerifyCertificate;
    tls.RootCertFile = FOptions.RootCertFile;
    FConnection->StartTlsClient(platform::tls::TlsClientContext::Create(tls), FOptions.Host, Left(aDeadline));
}

void TqelWSClient::Handshake(Clock::time_point aDeadline)
{
    TqelWSClientRequest request;
    request.Host = FOptions.Host;
    request.Port = FOptions.Port;
    request.TLS = FOptions.TLS;
    request.Parameters = FOptions.Parameters;
    request.Protocol = FOptions.Protocol;
    const std::string key = NewClientKey();
    const std::string head = BuildClientHandshake(request, key);
    // Goes straight to the connection: this is plain HTTP text, not a frame, and WriteFrame would
    // refuse while FConnected is false.
    FConnection->Write(AsByteSpan(head));
    TqelWSClientHandshakeReader answer(key);
    auto& input = FConnection->InputBuffer();
    while (answer.State() == TqelWSClientHandshakeReader::hsReading) {
        if (Left(aDeadline).count() == 0)
            throw TqelWSException(std::string(kClientHandshakeTimedOut));
        try {
            if (!FConnection->CheckForData(Left(aDeadline), kMaxClientHandshakeHead + 1))
                continue;
        } catch (const SocketError& e) {
            throw TqelWSException(e.PeerClosedGracefully() ? std::string(kClientServerClosed) : e.what());
        }
        // Bytes behind the head are the first frames; they stay in the input.
        input.erase(input.begin(), input.begin() + static_cast<std::ptrdiff_t>(answer.Put(input)));
    }
    if (answer.State() == TqelWSClientHandshakeReader::hsRefused)
        throw TqelWSException(answer.Error());
    // Written before the reader thread starts, so handlers can read it without a lock.
    FProtocol = answer.Protocol();
}

// ---- Reading ------------------------------------------------------------------------------

void TqelWSClient::ReadLoop()
{
    // Takes over the serving role that OpenSocket gave to the connecting thread.
    FConnection->MarkServingThread();
    if (FOnConnect)
        FOnConnect(this);
    std::uint16_t code = 0;
    try {
        while (ReadPass()) {
        }
        code = FCloseCode;
    } catch (const SocketError& e) {
        code = FCloseCode;
        // A lost socket is reported only when it is a surprise: not after a graceful close by the
        // server, nor once a close frame of ours was due.
        if (!e.PeerClosedGracefully() && !FCloseSent)
            RaiseError(e.what());
    } catch (const std::exception& e) {
        RaiseError(e.what());
    }
    EndReader(code);
}

// One wait for input and the frames it completes; false once the connection is over.
bool TqelWSClient::ReadPass()
{
    // Zero means that Close has set no deadline. The check runs once per pass, so a silent server
    // is given up roughly 5 to 5.5 s after Close.
    const auto closeBy = FCloseDeadline.load();
    if (closeBy != 0 && Clock::now().time_since_epoch().count() > closeBy)
        return false; // the server did not answer our close frame
    auto& input = FConnection->InputBuffer();
    // Skips the wait when the handshake left bytes behind; otherwise a first frame that came with
    // the head would sit unread until the server sent more.
    if (input.empty() && !FConnection->CheckForData(kReadPass))
        return true;
    // A view into input, which must therefore stay unchanged until the loop is done. The loop
    // consumes every byte unless the reader fails, so an unfinished frame lives on in FReader and
    // input can be cleared.
    std::span<const std::uint8_t> rest(input);
    while (!rest.empty() && !FReader.Failed()) {
        TqelWSReadResult frame;
        rest = rest.subspan(FReader.Put(rest, frame));
        if (frame.Event == rdNone)
            continue;
        OnFrame(frame);
        // Whatever follows a close frame or a protocol error is dropped unread.
        if (frame.Event == rdError || (frame.Event == rdMessage && frame.OpCode == opClose)) {
            input.clear();
            return false;
        }
    }
    input.clear();
    return true;
}

void TqelWSClient::OnFrame(TqelWSReadResult& aFrame)
{
    if (aFrame.Event == rdError) {
        RaiseError(std::string(aFrame.Error));
        FConnection->Abort();
        return;
    }
    // A fragment with ThenMessage set goes on to the switch after this event, so it can raise a
    // message event as well.
    if (aFrame.Event == rdFragment && FOnFragment)
        FOnFragment(this, *aFrame.Payload, aFrame.OpCode, aFrame.Continuation);
    if (aFrame.Event == rdFragment && !aFrame.ThenMessage)
        return;
    switch (aFrame.OpCode) {
    case opText:
        if (FOnMessage)
            FOnMessage(this, DecodeUTF8Lenient(*aFrame.Payload));
        break;
    case opBinary:
        if (FOnBinary)
            FOnBinary(this, *aFrame.Payload);
        break;
    case opPing: WriteFrame(*aFrame.Payload, opPong); break; // RFC 6455 section 5.5.2
    case opClose: OnClose(aFrame); break;
    default: break;
    }
}

void TqelWSClient::OnClose(const TqelWSReadResult& aFrame)
{
    // Kept for ReadLoop, which passes it to EndReader; it stays 0 when the server sent no close
    // frame.
    FCloseCode = aFrame.ReceivedCloseCode;
    // RFC 6455 section 5.5.1: answer a close we did not start, then the connection is done.
    if (!FCloseSent.exchange(true)) {
        const std::uint8_t payload[] = {static_cast<std::uint8_t>(kWSCloseNormal >> 8),
                                        static_cast<std::uint8_t>(kWSCloseNormal & 0xFF)};
        WriteFrame(payload, opClose);
    }
    FConnection->Disconnect();
}

// The order matters: writes are refused before FOnDisconnect runs, and FReaderDone is set after it
// has returned. A true result from WaitForEnd thus means that the disconnect handler is over, and
// a handler that calls WaitForEnd itself just sits out the time-out.
void TqelWSClient::EndReader(std::uint16_t aCode)
{
    FConnected = false;
    FConnection->Finish();
    if (FOnDisconnect)
        FOnDisconnect(this, aCode);
    std::lock_guard l(FEndLock);
    FReaderDone = true;
    FEnded.notify_all();
}

// The predicate also covers a reader that ended before the call. Without a reader the result is
// false after the full time-out.
bool TqelWSClient::WaitForEnd(std::chrono::milliseconds aTimeout)
{
    std::unique_lock l(FEndLock);
    return FEnded.wait_for(l, aTimeout, [this] { return FReaderDone; });
}

void TqelWSClient::RaiseError(const std::string& aText)
{
    if (FOnError)
        FOnError(this, aText);
}

// ---- Writing ------------------------------------------------------------------------------

void TqelWSClient::WriteFrame(std::span<const std::uint8_t> aPayload, TOpcode aOpCode)
{
    if (!FConnection || !FConnected)
        throw TqelWSException(std::string(kClientNotConnected));
    // RFC 6455 section 5.3: every frame a client sends is masked with a fresh key.
    const TqelWSMaskKey key = NewMaskKey();
    TqelWSFrameHead head;
    head.OpCode = aOpCode;
    // The head only points to the key, so key has to outlive BuildFrame.
    head.Mask = &key;
    try {
        FConnection->Write(BuildFrame(aPayload, head));
    } catch (const SocketError&) {
        throw TqelWSException(std::string(kClientNotConnected));
    }
}

void TqelWSClient::WriteData(const std::string& aText)
{
    // No data may follow a close frame (RFC 6455 section 5.5.1). WriteFrame cannot make this check
    // itself, because the close frame passes through it with the flag already set.
    if (FCloseSent)
        throw TqelWSException(std::string(kClientNotConnected));
    WriteFrame(AsByteSpan(aText), opText);
}

void TqelWSClient::WriteData(std::span<const std::uint8_t> aData)
{
    if (FCloseSent)
        throw TqelWSException(std::string(kClientNotConnected));
    WriteFrame(aData, opBinary);
}

void TqelWSClient::Close(std::uint16_t aCode)
{
    // The exchange runs only while connected, so a Close that comes too early leaves the flag
    // alone. It also settles a race with OnClose: whoever sets the flag first sends the frame.
    if (!FConnected || FCloseSent.exchange(true))
        return;
    // The code travels high byte first: 1000 becomes 03 E8.
    const std::uint8_t payload[] = {static_cast<std::uint8_t>(aCode >> 8), static_cast<std::uint8_t>(aCode & 0xFF)};
    // Stored before the write, so that the reader still ends in time if the write fails and its
    // exception is swallowed below.
    FCloseDeadline = (Clock::now() + kCloseGrace).time_since_epoch().count();
    try {
        WriteFrame(payload, opClose);
    } catch (const TqelWSException&) {
    }
}

} // namespace qel

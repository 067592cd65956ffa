#include "platform/net/TcpConnection.h"

#include "platform/tls/TlsSession.h"

#include <algorithm>
#include <array>

namespace qel::platform::net {

namespace {
constexpr std::size_t kReadChunk = 65536;
// A larger joined TLS write is not kept for the next one.
constexpr std::size_t kKeepJoinCapacity = 256 * 1024;
// With no write time-out a blocked writer still re-checks the closed flag this often.
constexpr std::chrono::milliseconds kWriteWaitStep{1000};
} // namespace

TcpConnection::TcpConnection(Socket socket, std::uint16_t bindingPort, std::shared_ptr<Intercept> intercept)
    : FSocket(std::move(socket)), FBindingPort(bindingPort), FIntercept(std::move(intercept))
{
    FPeer = FSocket.PeerEndpoint();
    FSocket.SetNonBlocking(true);
}

TcpConnection::TcpConnection(Socket socket, Endpoint peer, std::uint16_t bindingPort,
                             std::shared_ptr<Intercept> intercept)
    : FSocket(std::move(socket)), FPeer(std::move(peer)), FBindingPort(bindingPort), FIntercept(std::move(intercept))
{
}

const Endpoint& TcpConnection::Local() const
{
    std::call_once(FLocalKnown, [this] { FLocal = FSocket.LocalEndpoint(); });
    return FLocal;
}

TcpConnection::~TcpConnection() = default;

void TcpConnection::StartTls(std::shared_ptr<tls::TlsServerContext> context, std::chrono::milliseconds timeout)
{
    std::lock_guard l(FTlsLock);
    FTls = std::make_unique<tls::TlsSession>(std::move(context), FSocket);
    FTls->Accept(timeout, &FWake);
}

std::string TcpConnection::AlpnProtocol() const
{
    return FTls ? FTls->SelectedProtocol() : std::string();
}

void TcpConnection::ThrowClosed() const
{
    throw SocketError(SocketError::PeerClosed, 0, std::string(kPeerClosedGracefully));
}

std::size_t TcpConnection::ReadSome(std::span<std::uint8_t> buffer)
{
    if (!FTls)
        return FSocket.Receive(buffer);
    std::lock_guard l(FTlsLock);
    return FTls->Read(buffer);
}

bool TcpConnection::CheckForData(std::chrono::milliseconds timeout, std::size_t maxBuffered)
{
    if (FClosed)
        ThrowClosed();
    if (FInput.size() >= maxBuffered)
        return false;
    if (!TlsPending()) {
        const auto waited = FSocket.WaitReadable(timeout, &FWake);
        if (waited == WaitResult::Woken)
            FWake.Drain();
        if (FClosed)
            ThrowClosed();
        if (waited != WaitResult::Ready)
            return false;
    }
    return ReadAvailable(maxBuffered - FInput.size()) > 0;
}

bool TcpConnection::TlsPending()
{
    if (!FTls)
        return false;
    std::lock_guard l(FTlsLock);
    return FTls->Pending();
}

// Takes what the socket (or TLS) has now, up to room bytes.
std::size_t TcpConnection::ReadAvailable(std::size_t room)
{
    std::array<std::uint8_t, kReadChunk> chunk;
    std::size_t total = 0;
    while (total < room) {
        const std::size_t n = ReadSome(std::span(chunk.data(), std::min(chunk.size(), room - total)));
        if (n == 0)
            break;
        FInput.insert(FInput.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(n));
        if (FIntercept)
            FIntercept->Received(*this, std::span(chunk.data(), n));
        total += n;
        if (n < chunk.size() && !TlsPending())
            break;
    }
    return total;
}

void TcpConnection::WaitUntilWritable(std::chrono::milliseconds limit)
{
    const auto waited = FSocket.WaitWritable(limit.count() > 0 ? limit : kWriteWaitStep, nullptr);
    if (waited == WaitResult::TimedOut && limit.count() > 0)
        throw SocketError(SocketError::General, 0, "Socket Error # 10060\nConnection timed out.");
}

void TcpConnection::WritePlain(std::span<const std::uint8_t> head, std::span<const std::uint8_t> body)
{
    const std::chrono::milliseconds limit{FWriteTimeout.load()};
    while (!head.empty() || !body.empty()) {
        if (FClosed)
            ThrowClosed();
        std::size_t n = head.empty() ? FSocket.Send(body) : FSocket.SendPair(head, body);
        if (n == 0) {
            WaitUntilWritable(limit);
            continue;
        }
        const std::size_t fromHead = std::min(n, head.size());
        head = head.subspan(fromHead);
        body = body.subspan(n - fromHead);
    }
}

void TcpConnection::WriteTls(std::span<const std::uint8_t> data)
{
    const std::chrono::milliseconds limit{FWriteTimeout.load()};
    std::lock_guard l(FTlsLock);
    FTls->Write(data, limit.count() > 0 ? limit : std::chrono::hours(24), nullptr);
}

void TcpConnection::Write(std::span<const std::uint8_t> data)
{
    Write({}, data);
}

void TcpConnection::Write(std::span<const std::uint8_t> head, std::span<const std::uint8_t> body)
{
    std::lock_guard w(FWriteLock);
    if (FClosed)
        ThrowClosed();
    if (!FTls) {
        WritePlain(head, body);
    } else if (head.empty()) {
        WriteTls(body);
    } else {
        FTlsJoin.assign(head.begin(), head.end());
        FTlsJoin.insert(FTlsJoin.end(), body.begin(), body.end());
        WriteTls(FTlsJoin);
        if (FTlsJoin.capacity() > kKeepJoinCapacity)
            std::vector<std::uint8_t>().swap(FTlsJoin);
    }
    if (FIntercept) {
        if (!head.empty())
            FIntercept->Sent(*this, head);
        FIntercept->Sent(*this, body);
    }
}

void TcpConnection::Disconnect()
{
    if (FClosed.exchange(true))
        return;
    FSocket.Shutdown();
    if (FServingThread.load() != std::this_thread::get_id())
        FWake.Signal();
}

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

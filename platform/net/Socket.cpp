/*
 * Wraps Linux TCP sockets and an eventfd in owning classes, so that a descriptor is closed when
 * its owner goes. System calls are repeated when a signal interrupts them; a call that would block
 * returns 0 or an invalid socket, and other failures become SocketError, with a lost peer as a
 * kind of its own. The waiting functions poll a socket together with a wake event, which lets
 * another thread end the sleep. Addresses pass between Endpoint and the system's form through two
 * helpers shared by listening, connecting and accepting.
 */
#include "platform/net/Socket.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>
#include <algorithm>
#include <vector>

namespace qel::platform::net {

namespace {

// The default argument reads errno at the call, so a caller that does other work after the failure
// must save the code and pass it. Code 111 on Linux gives "Socket Error # 111", then on the next
// line the text in what and "Connection refused".
[[noreturn]] void Fail(const std::string& what, int code = errno)
{
    throw SocketError(SocketError::General, code, "Socket Error # " + std::to_string(code) + "\n" + what + ": " +
                                                      std::strerror(code));
}

// An address of another family, such as a zeroed one, gives an empty IP and port 0.
Endpoint FromSockAddr(const sockaddr_storage& addr)
{
    Endpoint e;
    char text[INET6_ADDRSTRLEN] = {};
    if (addr.ss_family == AF_INET6) {
        const auto& a6 = reinterpret_cast<const sockaddr_in6&>(addr);
        inet_ntop(AF_INET6, &a6.sin6_addr, text, sizeof text);
        e.Port = ntohs(a6.sin6_port);
        e.IPv6 = true;
    } else if (addr.ss_family == AF_INET) {
        const auto& a4 = reinterpret_cast<const sockaddr_in&>(addr);
        inet_ntop(AF_INET, &a4.sin_addr, text, sizeof text);
        e.Port = ntohs(a4.sin_port);
    }
    e.IP = text;
    return e;
}

// A host name (not an address literal) is resolved to its first address of the family.
bool ResolveHost(const Endpoint& where, sockaddr_storage& addr)
{
    addrinfo hints{};
    // The family must match the one asked for: ToSockAddr returns the length for that family, and
    // the port is written into its structure.
    hints.ai_family = where.IPv6 ? AF_INET6 : AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(where.IP.c_str(), nullptr, &hints, &found) != 0 || !found)
        return false;
    // The copy below overwrites the port set by ToSockAddr, and getaddrinfo got no service to take
    // one from, so the port is put in again.
    const std::uint16_t port = htons(where.Port);
    std::memcpy(&addr, found->ai_addr, found->ai_addrlen);
    freeaddrinfo(found);
    if (where.IPv6)
        reinterpret_cast<sockaddr_in6&>(addr).sin6_port = port;
    else
        reinterpret_cast<sockaddr_in&>(addr).sin_port = port;
    return true;
}

// Tries the IP as an address literal first and looks it up as a host name only when that fails. An
// empty IP keeps the wildcard address. The result is the length that bind and connect need for the
// family.
socklen_t ToSockAddr(const Endpoint& where, sockaddr_storage& addr)
{
    std::memset(&addr, 0, sizeof addr);
    if (where.IPv6) {
        auto& a6 = reinterpret_cast<sockaddr_in6&>(addr);
        a6.sin6_family = AF_INET6;
        a6.sin6_port = htons(where.Port);
        a6.sin6_addr = in6addr_any;
        if (!where.IP.empty() && inet_pton(AF_INET6, where.IP.c_str(), &a6.sin6_addr) != 1 &&
            !ResolveHost(where, addr))
            throw SocketError(SocketError::General, EINVAL, "Unknown IPv6 address or host name: " + where.IP);
        return sizeof(sockaddr_in6);
    }
    auto& a4 = reinterpret_cast<sockaddr_in&>(addr);
    a4.sin_family = AF_INET;
    a4.sin_port = htons(where.Port);
    a4.sin_addr.s_addr = htonl(INADDR_ANY);
    if (!where.IP.empty() && inet_pton(AF_INET, where.IP.c_str(), &a4.sin_addr) != 1 && !ResolveHost(where, addr))
        throw SocketError(SocketError::General, EINVAL, "Unknown IPv4 address or host name: " + where.IP);
    return sizeof(sockaddr_in);
}

// A would-block gives 0; a reset or broken connection is the peer going away; the rest fails.
std::size_t WouldBlockOrFail(const char* what)
{
    if (errno == EAGAIN || errno == EWOULDBLOCK)
        return 0;
    // These get the same kind as an orderly end of stream, so a caller that handles PeerClosed
    // covers resets too.
    if (errno == ECONNRESET || errno == EPIPE || errno == ENOTCONN)
        throw SocketError(SocketError::PeerClosed, errno, std::string(kPeerClosedGracefully));
    Fail(what);
}

void SetOption(int handle, int level, int name, int value)
{
    if (setsockopt(handle, level, name, &value, sizeof value) != 0)
        Fail("setsockopt");
}

// Any event on the socket, errors and hang-ups included, counts as Ready, and it wins when the
// wake event fires as well. A negative time-out waits without limit, and an interrupted wait
// starts again with the full time-out. poll skips a negative descriptor, so a wake event that has
// none never fires.
WaitResult WaitFor(int handle, short events, std::chrono::milliseconds timeout, const WakeEvent* wake)
{
    pollfd fds[2] = {{handle, events, 0}, {wake ? wake->Handle() : -1, POLLIN, 0}};
    const int count = wake ? 2 : 1;
    for (;;) {
        const int n = poll(fds, count, static_cast<int>(timeout.count()));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            Fail("poll");
        if (n == 0)
            return WaitResult::TimedOut;
        if (fds[0].revents != 0)
            return WaitResult::Ready;
        return WaitResult::Woken;
    }
}

} // namespace

WakeEvent::WakeEvent()
{
    Open();
}

void WakeEvent::Open()
{
    if (FHandle >= 0 || FClosed)
        return;
    // Non-blocking, so that Drain returns at once when no signal is pending.
    FHandle = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (FHandle < 0)
        Fail("eventfd");
}

WakeEvent::~WakeEvent()
{
    Close();
}

void WakeEvent::Release()
{
    if (FHandle >= 0) {
        ::close(FHandle);
        FHandle = -1;
    }
}

void WakeEvent::Close()
{
    FClosed = true;
    Release();
}

void WakeEvent::Signal()
{
    if (FHandle < 0)
        return;
    // An eventfd takes exactly eight bytes and adds them to its counter. The descriptor stays
    // readable until drained, so a signal sent before the wait begins is not lost.
    const std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(FHandle, &one, sizeof one);
}

void WakeEvent::Drain()
{
    if (FHandle < 0)
        return;
    // One read sets the counter back to 0: after three signals it yields 3, and the next wait
    // sleeps again.
    std::uint64_t value = 0;
    [[maybe_unused]] auto n = ::read(FHandle, &value, sizeof value);
}

Socket::~Socket()
{
    Close();
}

Socket::Socket(Socket&& other) noexcept : FHandle(other.FHandle)
{
    // Leaves the source without a descriptor, otherwise both destructors would close the same one.
    other.FHandle = -1;
}

Socket& Socket::operator=(Socket&& other) noexcept
{
    // Without this check, moving a socket to itself would close its descriptor.
    if (this != &other) {
        Close();
        FHandle = other.FHandle;
        other.FHandle = -1;
    }
    return *this;
}

Socket Socket::Listen(const Endpoint& where, int backlog)
{
    // The Socket owns the descriptor from here on, so each throw below also closes it.
    Socket s(::socket(where.IPv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!s.Valid())
        Fail("socket");
    // Lets a restarted server bind its port while old connections are still in TIME_WAIT.
    SetOption(s.FHandle, SOL_SOCKET, SO_REUSEADDR, 1);
    // Keeps IPv4 out of this socket, so that an IPv4 socket can listen on the same port beside it.
    if (where.IPv6)
        SetOption(s.FHandle, IPPROTO_IPV6, IPV6_V6ONLY, 1);
    sockaddr_storage addr;
    const socklen_t len = ToSockAddr(where, addr);
    if (::bind(s.FHandle, reinterpret_cast<sockaddr*>(&addr), len) != 0) {
        // Saved before the message is built, since that may change errno.
        const int code = errno;
        if (code == EADDRINUSE)
            throw SocketError(SocketError::General, code,
                              "Could not bind socket. Address and port are already in use (" +
                                  (where.IP.empty() ? std::string(where.IPv6 ? "::" : "0.0.0.0") : where.IP) + ":" +
                                  std::to_string(where.Port) + ").");
        Fail("Could not bind socket to " + where.IP + ":" + std::to_string(where.Port), code);
    }
    if (::listen(s.FHandle, backlog) != 0)
        Fail("listen");
    // A client can vanish between the wait and the accept; accept then reports nothing waiting
    // instead of blocking.
    s.SetNonBlocking(true);
    return s;
}

Socket Socket::Connect(const Endpoint& where)
{
    Socket s(::socket(where.IPv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!s.Valid())
        Fail("socket");
    sockaddr_storage addr;
    const socklen_t len = ToSockAddr(where, addr);
    int rc;
    do {
        rc = ::connect(s.FHandle, reinterpret_cast<sockaddr*>(&addr), len);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0)
        Fail("Could not connect to " + where.IP + ":" + std::to_string(where.Port));
    return s;
}

// Starts the connection without blocking, waits until the socket is writable, then asks how the
// attempt ended. An attempt that succeeds at once skips the wait.
Socket Socket::Connect(const Endpoint& where, std::chrono::milliseconds timeout)
{
    Socket s(::socket(where.IPv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!s.Valid())
        Fail("socket");
    sockaddr_storage addr;
    const socklen_t len = ToSockAddr(where, addr);
    const std::string target = where.IP + ":" + std::to_string(where.Port);
    if (::connect(s.FHandle, reinterpret_cast<sockaddr*>(&addr), len) == 0)
        return s;
    // With either code the attempt goes on in the background.
    if (errno != EINPROGRESS && errno != EINTR)
        Fail("Could not connect to " + target);
    // A time-out sets no errno, so the code is given here. A refused connection also counts as
    // writable and passes on to the check below.
    if (!s.Wait(false, true, timeout, nullptr).Writable)
        Fail("Could not connect to " + target + " in time", ETIMEDOUT);
    // Writable only means that the attempt is over; SO_ERROR holds its result, 0 for success.
    int error = 0;
    socklen_t size = sizeof error;
    if (::getsockopt(s.FHandle, SOL_SOCKET, SO_ERROR, &error, &size) != 0)
        Fail("getsockopt");
    if (error != 0)
        Fail("Could not connect to " + target, error);
    return s;
}

namespace {
// Gives -1 when nothing is waiting, which makes an invalid Socket. The flags are set by accept4
// itself, so the new descriptor never exists without them.
int AcceptHandle(int listener, sockaddr_storage* addr, int flags)
{
    socklen_t len = sizeof(sockaddr_storage);
    for (;;) {
        const int h = ::accept4(listener, reinterpret_cast<sockaddr*>(addr), addr ? &len : nullptr, flags);
        if (h >= 0)
            return h;
        if (errno == EINTR)
            continue;
        // A connection that broke while still in the queue is treated like an empty queue, so one
        // lost client does not raise an error in the accepting code.
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ECONNABORTED || errno == EPROTO)
            return -1;
        Fail("accept");
    }
}
} // namespace

// On Linux the new socket does not inherit the listener's non-blocking mode, so it blocks until
// SetNonBlocking is called.
Socket Socket::Accept()
{
    return Socket(AcceptHandle(FHandle, nullptr, SOCK_CLOEXEC));
}

Socket Socket::AcceptNonBlocking(Endpoint& peer)
{
    sockaddr_storage addr{};
    Socket accepted(AcceptHandle(FHandle, &addr, SOCK_CLOEXEC | SOCK_NONBLOCK));
    // With no connection waiting, peer keeps its old value.
    if (accepted.Valid())
        peer = FromSockAddr(addr);
    return accepted;
}

// The buffer must have room for at least one byte: recv also returns 0 for an empty one, which
// would be taken for the end of the stream.
std::size_t Socket::Receive(std::span<std::uint8_t> buffer)
{
    for (;;) {
        const ssize_t n = ::recv(FHandle, buffer.data(), buffer.size(), 0);
        if (n > 0)
            return static_cast<std::size_t>(n);
        if (n == 0)
            throw SocketError(SocketError::PeerClosed, 0, std::string(kPeerClosedGracefully));
        if (errno != EINTR)
            return WouldBlockOrFail("recv");
    }
}

std::size_t Socket::Send(std::span<const std::uint8_t> data)
{
    for (;;) {
        // MSG_NOSIGNAL turns a write to a broken connection into EPIPE; without it SIGPIPE would
        // by default end the process. Fewer bytes than given may go, and the caller sends the rest
        // later.
        const ssize_t n = ::send(FHandle, data.data(), data.size(), MSG_NOSIGNAL);
        if (n >= 0)
            return static_cast<std::size_t>(n);
        if (errno != EINTR)
            return WouldBlockOrFail("send");
    }
}

// The result may end inside a part: with parts of 100 and 50 bytes, 120 means the first went whole
// and 20 bytes of the second. FlushPlain drops its buffers by that count.
std::size_t Socket::SendGather(std::span<const std::span<const std::uint8_t>> parts)
{
    constexpr std::size_t kMaxParts = 64;
    iovec vectors[kMaxParts];
    std::size_t count = 0;
    for (const auto& part : parts) {
        if (count == kMaxParts)
            break;
        // Empty parts use up no slot. iovec has no const form, but sendmsg only reads the bytes.
        if (!part.empty())
            vectors[count++] = {const_cast<std::uint8_t*>(part.data()), part.size()};
    }
    // Also 0 when there is nothing to send. FlushPlain takes 0 for a socket that would block, so
    // it must pass at least one byte.
    if (count == 0)
        return 0;
    msghdr message{};
    message.msg_iov = vectors;
    message.msg_iovlen = count;
    for (;;) {
        const ssize_t n = ::sendmsg(FHandle, &message, MSG_NOSIGNAL);
        if (n >= 0)
            return static_cast<std::size_t>(n);
        if (errno != EINTR)
            return WouldBlockOrFail("sendmsg");
    }
}

void Socket::SetNonBlocking(bool on)
{
    // The present flags are read first so that only O_NONBLOCK changes.
    const int flags = fcntl(FHandle, F_GETFL, 0);
    if (flags < 0 || fcntl(FHandle, F_SETFL, on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK)) != 0)
        Fail("fcntl");
}

void Socket::SetNoDelay(bool on)
{
    SetOption(FHandle, IPPROTO_TCP, TCP_NODELAY, on ? 1 : 0);
}

// Splits the time into seconds and microseconds: 1500 ms becomes 1 s and 500000 µs. Zero means no
// time-out. It matters only while the socket is blocking.
void Socket::SetSendTimeout(std::chrono::milliseconds timeout)
{
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
    tv.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
    if (setsockopt(FHandle, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) != 0)
        Fail("setsockopt SO_SNDTIMEO");
}

void Socket::SetKeepAlive(bool on, std::chrono::milliseconds idle, std::chrono::milliseconds interval)
{
    SetOption(FHandle, SOL_SOCKET, SO_KEEPALIVE, on ? 1 : 0);
    if (!on)
        return;
    // The system counts in whole seconds and refuses 0, so times are cut down but kept at 1 or
    // more: 2500 ms gives 2, 400 ms gives 1.
    SetOption(FHandle, IPPROTO_TCP, TCP_KEEPIDLE, std::max<int>(1, static_cast<int>(idle.count() / 1000)));
    SetOption(FHandle, IPPROTO_TCP, TCP_KEEPINTVL, std::max<int>(1, static_cast<int>(interval.count() / 1000)));
}

// The descriptor stays open and owned, so its number cannot be reused before Close.
void Socket::Shutdown()
{
    if (FHandle >= 0)
        ::shutdown(FHandle, SHUT_RDWR);
}

void Socket::Close()
{
    if (FHandle >= 0) {
        ::close(FHandle);
        FHandle = -1;
    }
}

// Failure gives an empty Endpoint instead of an exception. The address cannot be had after Close,
// which is why TcpConnection::Finish asks for it first.
Endpoint Socket::LocalEndpoint() const
{
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    if (FHandle < 0 || getsockname(FHandle, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
        return {};
    return FromSockAddr(addr);
}

// Also empty once the system no longer sees the socket as connected, so it is best asked early.
Endpoint Socket::PeerEndpoint() const
{
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    if (FHandle < 0 || getpeername(FHandle, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
        return {};
    return FromSockAddr(addr);
}

WaitResult Socket::WaitReadable(std::chrono::milliseconds timeout, const WakeEvent* wake) const
{
    return WaitFor(FHandle, POLLIN, timeout, wake);
}

WaitResult Socket::WaitWritable(std::chrono::milliseconds timeout, const WakeEvent* wake) const
{
    return WaitFor(FHandle, POLLOUT, timeout, wake);
}

// Unlike WaitFor, this can report several conditions at once, and a negative time-out only polls
// without sleeping.
SocketEvents Socket::Wait(bool readable, bool writable, std::chrono::milliseconds timeout,
                          const WakeEvent* wake) const
{
    const short events = static_cast<short>((readable ? POLLIN : 0) | (writable ? POLLOUT : 0));
    pollfd fds[2] = {{FHandle, events, 0}, {wake ? wake->Handle() : -1, POLLIN, 0}};
    const int count = wake && wake->Handle() >= 0 ? 2 : 1;
    int n;
    do {
        n = poll(fds, static_cast<nfds_t>(count), static_cast<int>(std::max<std::int64_t>(0, timeout.count())));
    } while (n < 0 && errno == EINTR);
    if (n < 0)
        Fail("poll");
    SocketEvents found;
    // poll reports these unasked, and they set both flags. Readable can thus be true when only
    // writing was asked for, so callers such as CheckForData test their own wish as well.
    const short bad = POLLERR | POLLHUP | POLLNVAL;
    found.Readable = (fds[0].revents & (POLLIN | bad)) != 0;
    found.Writable = (fds[0].revents & (POLLOUT | bad)) != 0;
    found.Woken = count == 2 && fds[1].revents != 0;
    return found;
}

// Returns how many handles are ready and marks them in readable by index: if only the second of
// three is ready, the result is 1 and the flags are false, true, false. The wake event is not
// counted, so 0 means a wake or a time-out. A negative time-out waits without limit.
std::size_t WaitAny(std::span<const int> handles, const WakeEvent& wake, std::chrono::milliseconds timeout,
                    std::span<bool> readable)
{
    std::vector<pollfd> fds;
    fds.reserve(handles.size() + 1);
    for (int h : handles)
        fds.push_back({h, POLLIN, 0});
    // Goes last so that the indexes before it match those of handles.
    fds.push_back({wake.Handle(), POLLIN, 0});
    int n;
    do {
        n = poll(fds.data(), fds.size(), static_cast<int>(timeout.count()));
    } while (n < 0 && errno == EINTR);
    if (n < 0)
        Fail("poll");
    std::size_t ready = 0;
    for (std::size_t i = 0; i < handles.size() && i < readable.size(); ++i) {
        readable[i] = fds[i].revents != 0;
        ready += readable[i] ? 1 : 0;
    }
    return ready;
}

bool SystemSupportsIPv6()
{
    const int h = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (h < 0)
        return false;
    sockaddr_in6 a6{};
    a6.sin6_family = AF_INET6;
    // Making a socket can succeed where no IPv6 address is set up, so binding to the loopback
    // address is the real test. Port 0 lets the system pick a free one.
    a6.sin6_addr = in6addr_loopback;
    const bool ok = ::bind(h, reinterpret_cast<sockaddr*>(&a6), sizeof a6) == 0;
    ::close(h);
    return ok;
}

} // namespace qel::platform::net

#pragma once
// The platform's socket layer: every socket system call of the program lives in Socket.cpp.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>

namespace qel::platform::net {

class SocketError : public std::runtime_error {
public:
    enum Kind { General, PeerClosed };
    SocketError(Kind kind, int code, const std::string& message)
        : std::runtime_error(message), FKind(kind), FCode(code) {}
    Kind kind() const { return FKind; }
    int code() const { return FCode; }
    bool PeerClosedGracefully() const { return FKind == PeerClosed; }

private:
    Kind FKind;
    int FCode;
};

inline constexpr std::string_view kPeerClosedGracefully = "Connection Closed Gracefully.";

struct Endpoint {
    std::string IP;
    std::uint16_t Port = 0;
    bool IPv6 = false;
};

// A Linux eventfd used to wake a thread sleeping in poll().
class WakeEvent {
public:
    struct Deferred {};
    WakeEvent();
    // Made on first Open(): for owners that may never need one.
    explicit WakeEvent(Deferred) {}
    ~WakeEvent();
    WakeEvent(const WakeEvent&) = delete;
    WakeEvent& operator=(const WakeEvent&) = delete;
    void Signal();
    void Drain();
    // Makes the descriptor unless it exists or was closed; throws SocketError when it cannot.
    void Open();
    // Releases the descriptor until the next Open (nobody may be waiting on it).
    void Release();
    // Releases the descriptor; Signal and Drain then do nothing, and Open makes none again.
    void Close();
    int Handle() const { return FHandle; }

private:
    int FHandle = -1;
    bool FClosed = false;
};

enum class WaitResult { Ready, Woken, TimedOut };

// What one wait on a socket found.
struct SocketEvents {
    bool Readable = false; // also set on hang-up and errors, so the next read reports them
    bool Writable = false;
    bool Woken = false;
};

// An owned socket descriptor.
class Socket {
public:
    Socket() = default;
    explicit Socket(int handle) : FHandle(handle) {}
    ~Socket();
    Socket(Socket&& other) noexcept;
    Socket& operator=(Socket&& other) noexcept;
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;

    // Binds and listens; the IP may be empty for every address of the family.
    static Socket Listen(const Endpoint& where, int backlog);
    // A blocking client connection (used by tests).
    static Socket Connect(const Endpoint& where);
    // A client connection made within the time-out; the socket comes back non-blocking.
    static Socket Connect(const Endpoint& where, std::chrono::milliseconds timeout);
    // Returns an invalid socket when no connection is waiting.
    Socket Accept();
    // As Accept, but the socket comes back non-blocking and peer holds the caller's address.
    Socket AcceptNonBlocking(Endpoint& peer);
    bool Valid() const { return FHandle >= 0; }
    int Handle() const { return FHandle; }

    // Receives what is there (at most buffer.size() bytes); throws SocketError(PeerClosed) at end of stream.
    // Returns 0 when a non-blocking socket has nothing to read.
    std::size_t Receive(std::span<std::uint8_t> buffer);
    // Sends what the system takes now; 0 when a non-blocking socket would block.
    std::size_t Send(std::span<const std::uint8_t> data);
    // Sends the parts in order in one call (at most 64 are used); 0 when it would block.
    std::size_t SendGather(std::span<const std::span<const std::uint8_t>> parts);

    void SetNonBlocking(bool on);
    void SetNoDelay(bool on);
    void SetSendTimeout(std::chrono::milliseconds timeout);
    void SetKeepAlive(bool on, std::chrono::milliseconds idle, std::chrono::milliseconds interval);
    // Ends both directions; a thread blocked on this socket wakes up.
    void Shutdown();
    void Close();

    Endpoint LocalEndpoint() const;
    Endpoint PeerEndpoint() const;

    // Waits until the socket is readable (or writable), the wake event fires, or the time-out passes.
    WaitResult WaitReadable(std::chrono::milliseconds timeout, const WakeEvent* wake) const;
    WaitResult WaitWritable(std::chrono::milliseconds timeout, const WakeEvent* wake) const;
    // Waits for any of the asked conditions; all false on time-out.
    SocketEvents Wait(bool readable, bool writable, std::chrono::milliseconds timeout, const WakeEvent* wake) const;

private:
    int FHandle = -1;
};

// Waits on several listening sockets at once; returns the indexes that are readable.
// An index of -1 in the result means the wake event fired.
std::size_t WaitAny(std::span<const int> handles, const WakeEvent& wake, std::chrono::milliseconds timeout,
                    std::span<bool> readable);

bool SystemSupportsIPv6();

} // namespace qel::platform::net

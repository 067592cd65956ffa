#pragma once
// TLS on one non-blocking socket, accepted (server side) or connected (client side).
#include "platform/net/Socket.h"
#include "platform/tls/TlsClientContext.h"
#include "platform/tls/TlsServerContext.h"

#include <chrono>
#include <memory>
#include <span>

typedef struct ssl_st SSL;

namespace qel::platform::tls {

class TlsSession {
public:
    TlsSession(std::shared_ptr<TlsServerContext> context, net::Socket& socket);
    TlsSession(std::shared_ptr<TlsClientContext> context, net::Socket& socket);
    ~TlsSession();
    TlsSession(const TlsSession&) = delete;
    TlsSession& operator=(const TlsSession&) = delete;

    // Runs the server handshake; throws TlsError on failure or when the time-out passes.
    void Accept(std::chrono::milliseconds timeout, const net::WakeEvent* wake);
    // One turn of the server handshake, never waiting: done, or what the socket must give
    // before the next turn. Throws TlsError on failure.
    enum class Step { Done, WantRead, WantWrite };
    Step AcceptStep();
    // Runs the client handshake, naming the server (SNI) and, when the context verifies peers,
    // checking its certificate against that name; throws TlsError.
    void Connect(const std::string& serverName, std::chrono::milliseconds timeout, const net::WakeEvent* wake);
    // Bytes a read can take without touching the socket: decrypted, or read ahead from the
    // socket and not yet known to be an incomplete record.
    bool Pending() const;
    // Reads what is decryptable now; 0 when more bytes must arrive. Throws SocketError(PeerClosed) at close_notify.
    std::size_t Read(std::span<std::uint8_t> buffer);
    // What a write that could not finish needs from the socket.
    enum class Want { Nothing, Write, Read };
    // Writes what the socket takes now, never waiting; written tells how much of data went.
    // After a Want other than Nothing, call again with the same bytes (they may have moved).
    Want WriteSome(std::span<const std::uint8_t> data, std::size_t& written);
    // Sends close_notify without waiting for the answer.
    void Shutdown();
    std::string SelectedProtocol() const;

private:
    void WaitFor(Step step, std::chrono::milliseconds timeout, const net::WakeEvent* wake, const char* what);
    void Bind(SSL_CTX* context);
    template <class Call>
    Step HandshakeStep(Call call);
    template <class Call>
    void Handshake(Call call, std::chrono::milliseconds timeout, const net::WakeEvent* wake);

    std::shared_ptr<void> FContext; // keeps the SSL_CTX alive
    net::Socket& FSocket;
    SSL* FSsl = nullptr;
    // The last read wanted more from the socket: what is read ahead is a record's beginning.
    bool FStarved = false;
};

} // namespace qel::platform::tls

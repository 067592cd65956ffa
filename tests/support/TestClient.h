#pragma once
// Small blocking clients for integration tests: plain TCP and TLS (OpenSSL), loopback only.
#include "platform/net/Socket.h"

#include <chrono>
#include <memory>
#include <string>
#include <thread>

typedef struct ssl_st SSL;
typedef struct ssl_ctx_st SSL_CTX;

namespace qel::test {

class TestClient {
public:
    // Connects to 127.0.0.1 (or ::1) on port; with tls, completes a TLS handshake (throws on failure).
    TestClient(std::uint16_t port, bool tls, bool ipv6 = false, const std::string& alpn = {});
    ~TestClient();

    void Send(const std::string& text);
    struct ReadResult {
        std::string Data;
        bool Closed = false; // the peer closed the connection
    };
    // Reads until the peer closes or the time-out passes.
    ReadResult Read(std::chrono::milliseconds timeout);
    // What arrived within the time-out; throws SocketError when the peer closed meanwhile.
    std::string ReadUntilClosed(std::chrono::milliseconds timeout);
    // Reads until what arrived holds text, the peer closes or the time-out passes.
    std::string ReadUntilSeen(const std::string& text, std::chrono::milliseconds timeout);
    // True when the server closed the connection within the time-out.
    bool ClosedByPeer(std::chrono::milliseconds timeout);
    std::string NegotiatedProtocol() const;
    std::string PeerCertificateSubject() const;

private:
    platform::net::Socket FSocket;
    SSL_CTX* FContext = nullptr;
    SSL* FSsl = nullptr;
};

// Waits until cond() holds or the time-out passes; returns cond().
template <class Cond>
bool WaitUntil(Cond cond, std::chrono::milliseconds timeout = std::chrono::milliseconds(5000))
{
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (!cond() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return cond();
}

} // namespace qel::test

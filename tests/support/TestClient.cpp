#include "support/TestClient.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <stdexcept>

namespace qel::test {

using platform::net::Endpoint;
using platform::net::Socket;
using platform::net::SocketError;
using platform::net::WaitResult;

TestClient::TestClient(std::uint16_t port, bool tls, bool ipv6, const std::string& alpn)
    : FSocket(Socket::Connect(Endpoint{ipv6 ? "::1" : "127.0.0.1", port, ipv6}))
{
    if (!tls)
        return;
    FContext = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_verify(FContext, SSL_VERIFY_NONE, nullptr);
    FSsl = SSL_new(FContext);
    SSL_set_fd(FSsl, FSocket.Handle());
    if (!alpn.empty()) {
        std::string wire(1, static_cast<char>(alpn.size()));
        wire += alpn;
        SSL_set_alpn_protos(FSsl, reinterpret_cast<const unsigned char*>(wire.data()),
                            static_cast<unsigned>(wire.size()));
    }
    if (SSL_connect(FSsl) != 1) {
        ERR_clear_error();
        throw std::runtime_error("TLS handshake failed");
    }
}

TestClient::~TestClient()
{
    if (FSsl)
        SSL_free(FSsl);
    if (FContext)
        SSL_CTX_free(FContext);
}

void TestClient::Send(const std::string& text)
{
    if (FSsl) {
        SSL_write(FSsl, text.data(), static_cast<int>(text.size()));
        return;
    }
    FSocket.Send(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

TestClient::ReadResult TestClient::Read(std::chrono::milliseconds timeout)
{
    ReadResult r;
    const auto until = std::chrono::steady_clock::now() + timeout;
    char buf[4096];
    while (std::chrono::steady_clock::now() < until) {
        if (!(FSsl && SSL_pending(FSsl) > 0)) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
            if (FSocket.WaitReadable(std::max(left, std::chrono::milliseconds(1)), nullptr) != WaitResult::Ready)
                break;
        }
        if (FSsl) {
            const int n = SSL_read(FSsl, buf, sizeof buf);
            if (n <= 0) {
                ERR_clear_error();
                r.Closed = true;
                return r;
            }
            r.Data.append(buf, static_cast<std::size_t>(n));
            continue;
        }
        try {
            r.Data.append(buf, FSocket.Receive(std::span(reinterpret_cast<std::uint8_t*>(buf), sizeof buf)));
        } catch (const SocketError&) {
            r.Closed = true;
            return r;
        }
    }
    return r;
}

std::string TestClient::ReadUntilClosed(std::chrono::milliseconds timeout)
{
    auto r = Read(timeout);
    if (r.Closed)
        throw SocketError(SocketError::PeerClosed, 0, "closed by the peer after: " + r.Data);
    return r.Data;
}

std::string TestClient::ReadUntilSeen(const std::string& text, std::chrono::milliseconds timeout)
{
    std::string got;
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (got.find(text) == std::string::npos && std::chrono::steady_clock::now() < until) {
        auto r = Read(std::chrono::milliseconds(20));
        got += r.Data;
        if (r.Closed)
            break;
    }
    return got;
}

bool TestClient::ClosedByPeer(std::chrono::milliseconds timeout)
{
    return Read(timeout).Closed;
}

std::string TestClient::NegotiatedProtocol() const
{
    const unsigned char* data = nullptr;
    unsigned int len = 0;
    if (FSsl)
        SSL_get0_alpn_selected(FSsl, &data, &len);
    return data ? std::string(reinterpret_cast<const char*>(data), len) : std::string();
}

std::string TestClient::PeerCertificateSubject() const
{
    if (!FSsl)
        return {};
    X509* cert = SSL_get1_peer_certificate(FSsl);
    if (!cert)
        return {};
    char text[256];
    X509_NAME_oneline(X509_get_subject_name(cert), text, sizeof text);
    X509_free(cert);
    return text;
}

} // namespace qel::test

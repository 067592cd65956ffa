#include "platform/tls/TlsSession.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

namespace qel::platform::tls {

TlsSession::TlsSession(std::shared_ptr<TlsServerContext> context, net::Socket& socket) : FSocket(socket)
{
    Bind(context->Native());
    FContext = std::move(context);
}

TlsSession::TlsSession(std::shared_ptr<TlsClientContext> context, net::Socket& socket) : FSocket(socket)
{
    Bind(context->Native());
    FContext = std::move(context);
}

void TlsSession::Bind(SSL_CTX* context)
{
    FSsl = SSL_new(context);
    if (!FSsl)
        throw TlsError(OpenSslErrorText("Could not create the TLS session"));
    SSL_set_fd(FSsl, FSocket.Handle());
    // A record in one read of the socket, not its header and then its body.
    SSL_set_read_ahead(FSsl, 1);
}

TlsSession::~TlsSession()
{
    SSL_free(FSsl);
}

void TlsSession::WaitFor(Step step, std::chrono::milliseconds timeout, const net::WakeEvent* wake, const char* what)
{
    const auto result = step == Step::WantWrite ? FSocket.WaitWritable(timeout, wake) : FSocket.WaitReadable(timeout, wake);
    if (result == net::WaitResult::TimedOut)
        throw TlsError(std::string(what) + ": timed out");
    if (result == net::WaitResult::Woken)
        throw net::SocketError(net::SocketError::PeerClosed, 0, std::string(net::kPeerClosedGracefully));
}

template <class Call>
TlsSession::Step TlsSession::HandshakeStep(Call call)
{
    ERR_clear_error();
    const int rc = call(FSsl);
    if (rc == 1)
        return Step::Done;
    switch (SSL_get_error(FSsl, rc)) {
    case SSL_ERROR_WANT_READ: return Step::WantRead;
    case SSL_ERROR_WANT_WRITE: return Step::WantWrite;
    default: throw TlsError(OpenSslErrorText("TLS handshake failed"));
    }
}

template <class Call>
void TlsSession::Handshake(Call call, std::chrono::milliseconds timeout, const net::WakeEvent* wake)
{
    for (Step step = HandshakeStep(call); step != Step::Done; step = HandshakeStep(call))
        WaitFor(step, timeout, wake, "TLS handshake");
}

void TlsSession::Accept(std::chrono::milliseconds timeout, const net::WakeEvent* wake)
{
    Handshake(SSL_accept, timeout, wake);
}

TlsSession::Step TlsSession::AcceptStep()
{
    return HandshakeStep(SSL_accept);
}

void TlsSession::Connect(const std::string& serverName, std::chrono::milliseconds timeout,
                         const net::WakeEvent* wake)
{
    if (!serverName.empty()) {
        // RFC 6066 section 3: an address literal is not sent as the server name.
        const bool address = serverName.find(':') != std::string::npos ||
                             serverName.find_first_not_of("0123456789.") == std::string::npos;
        if (!address)
            SSL_set_tlsext_host_name(FSsl, serverName.c_str());
        // An address is checked as an address, a name as a DNS name.
        if (SSL_set1_host(FSsl, serverName.c_str()) != 1)
            throw TlsError(OpenSslErrorText("Could not set the server name"));
    }
    Handshake(SSL_connect, timeout, wake);
}

bool TlsSession::Pending() const
{
    return SSL_pending(FSsl) > 0 || (!FStarved && SSL_has_pending(FSsl) == 1);
}

std::size_t TlsSession::Read(std::span<std::uint8_t> buffer)
{
    ERR_clear_error();
    std::size_t got = 0;
    const int rc = SSL_read_ex(FSsl, buffer.data(), buffer.size(), &got);
    FStarved = rc != 1;
    if (rc == 1)
        return got;
    switch (SSL_get_error(FSsl, rc)) {
    case SSL_ERROR_WANT_READ:
    case SSL_ERROR_WANT_WRITE:
        return 0;
    case SSL_ERROR_ZERO_RETURN:
    case SSL_ERROR_SYSCALL:
        throw net::SocketError(net::SocketError::PeerClosed, 0, std::string(net::kPeerClosedGracefully));
    default:
        throw TlsError(OpenSslErrorText("TLS read failed"));
    }
}

TlsSession::Want TlsSession::WriteSome(std::span<const std::uint8_t> data, std::size_t& written)
{
    ERR_clear_error();
    written = 0;
    if (data.empty())
        return Want::Nothing;
    const int rc = SSL_write_ex(FSsl, data.data(), data.size(), &written);
    if (rc == 1)
        return Want::Nothing;
    written = 0;
    const int err = SSL_get_error(FSsl, rc);
    if (err == SSL_ERROR_WANT_WRITE)
        return Want::Write;
    if (err == SSL_ERROR_WANT_READ)
        return Want::Read;
    if (err == SSL_ERROR_SYSCALL || err == SSL_ERROR_ZERO_RETURN)
        throw net::SocketError(net::SocketError::PeerClosed, 0, std::string(net::kPeerClosedGracefully));
    throw TlsError(OpenSslErrorText("TLS write failed"));
}

void TlsSession::Shutdown()
{
    ERR_clear_error();
    SSL_shutdown(FSsl);
    ERR_clear_error();
}

std::string TlsSession::SelectedProtocol() const
{
    const unsigned char* data = nullptr;
    unsigned int len = 0;
    SSL_get0_alpn_selected(FSsl, &data, &len);
    return data ? std::string(reinterpret_cast<const char*>(data), len) : std::string();
}

} // namespace qel::platform::tls

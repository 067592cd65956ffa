#include "platform/tls/TlsSession.h"

#include <algorithm>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

namespace qel::platform::tls {

namespace {
[[noreturn]] void ThrowPeerClosed()
{
    throw net::SocketError(net::SocketError::PeerClosed, 0, std::string(net::kPeerClosedGracefully));
}

// A read or write that took nothing: 0 when more bytes must come first; throws at an end.
std::size_t Unfinished(SSL* ssl, int rc, const char* what)
{
    switch (SSL_get_error(ssl, rc)) {
    case SSL_ERROR_WANT_READ:
    case SSL_ERROR_WANT_WRITE: return 0;
    case SSL_ERROR_ZERO_RETURN:
    case SSL_ERROR_SYSCALL: ThrowPeerClosed();
    default: throw TlsError(OpenSslErrorText(what));
    }
}

void NameServer(SSL* ssl, const std::string& serverName)
{
    if (serverName.empty())
        return;
    // RFC 6066 section 3: an address literal is not sent as the server name.
    const bool address = serverName.find(':') != std::string::npos ||
                         serverName.find_first_not_of("0123456789.") == std::string::npos;
    if (!address)
        SSL_set_tlsext_host_name(ssl, serverName.c_str());
    // An address is checked as an address, a name as a DNS name.
    if (SSL_set1_host(ssl, serverName.c_str()) != 1)
        throw TlsError(OpenSslErrorText("Could not set the server name"));
}
} // namespace

TlsSession::TlsSession(std::shared_ptr<TlsServerContext> context)
{
    Bind(context->Native());
    FContext = std::move(context);
    SSL_set_accept_state(FSsl);
}

TlsSession::TlsSession(std::shared_ptr<TlsClientContext> context, const std::string& serverName)
{
    Bind(context->Native());
    FContext = std::move(context);
    NameServer(FSsl, serverName);
    SSL_set_connect_state(FSsl);
}

void TlsSession::Bind(SSL_CTX* context)
{
    ERR_clear_error();
    FSsl = SSL_new(context);
    if (!FSsl)
        throw TlsError(OpenSslErrorText("Could not create the TLS session"));
    FIn = BIO_new(BIO_s_mem());
    FOut = BIO_new(BIO_s_mem());
    if (!FIn || !FOut) {
        BIO_free(FIn);
        BIO_free(FOut);
        SSL_free(FSsl);
        throw TlsError(OpenSslErrorText("Could not create the TLS session"));
    }
    // Empty: "try again", not the end of the stream.
    BIO_set_mem_eof_return(FIn, -1);
    BIO_set_mem_eof_return(FOut, -1);
    SSL_set_bio(FSsl, FIn, FOut);
    // Records are taken whole from what was fed, not a header and then a body.
    SSL_set_read_ahead(FSsl, 1);
}

TlsSession::~TlsSession()
{
    SSL_free(FSsl);
}

void TlsSession::Feed(std::span<const std::uint8_t> ciphertext)
{
    if (ciphertext.empty())
        return;
    if (BIO_write(FIn, ciphertext.data(), static_cast<int>(ciphertext.size())) != static_cast<int>(ciphertext.size()))
        throw TlsError(OpenSslErrorText("Could not take the TLS input"));
    FStarved = false;
}

void TlsSession::EndInput()
{
    FInputEnded = true;
    FStarved = false;
    BIO_set_mem_eof_return(FIn, 0); // empty now means the end
}

bool TlsSession::Handshake()
{
    ERR_clear_error();
    const int rc = SSL_do_handshake(FSsl);
    if (rc == 1)
        return true;
    switch (SSL_get_error(FSsl, rc)) {
    case SSL_ERROR_WANT_READ:
    case SSL_ERROR_WANT_WRITE: return false;
    default: throw TlsError(OpenSslErrorText("TLS handshake failed"));
    }
}

bool TlsSession::HandshakeDone() const
{
    return SSL_is_init_finished(FSsl) == 1;
}

bool TlsSession::Pending() const
{
    return SSL_pending(FSsl) > 0 || (!FStarved && (SSL_has_pending(FSsl) == 1 || BIO_ctrl_pending(FIn) > 0));
}

std::size_t TlsSession::Read(std::span<std::uint8_t> buffer)
{
    ERR_clear_error();
    std::size_t got = 0;
    const int rc = SSL_read_ex(FSsl, buffer.data(), buffer.size(), &got);
    FStarved = rc != 1;
    if (rc == 1)
        return got;
    return Unfinished(FSsl, rc, "TLS read failed");
}

std::size_t TlsSession::Write(std::span<const std::uint8_t> plaintext)
{
    ERR_clear_error();
    if (plaintext.empty() || !HandshakeDone())
        return 0;
    std::size_t written = 0;
    const int rc = SSL_write_ex(FSsl, plaintext.data(), plaintext.size(), &written);
    if (rc == 1)
        return written;
    return Unfinished(FSsl, rc, "TLS write failed");
}

std::size_t TlsSession::OutputBytes() const
{
    return BIO_ctrl_pending(FOut);
}

void TlsSession::TakeOutput(std::vector<std::uint8_t>& out)
{
    const std::size_t size = OutputBytes();
    if (size == 0)
        return;
    const std::size_t at = out.size();
    out.resize(at + size);
    const int got = BIO_read(FOut, out.data() + at, static_cast<int>(size));
    out.resize(at + static_cast<std::size_t>(std::max(got, 0)));
}

void TlsSession::Shutdown()
{
    ERR_clear_error();
    if (HandshakeDone())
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

#pragma once
// TLS without a socket: ciphertext from the peer is fed in, plaintext comes out; plaintext to
// send goes in, ciphertext for the peer is taken out. The owner moves the bytes.
#include "platform/net/Socket.h" // SocketError, thrown at the peer's goodbye
#include "platform/tls/TlsClientContext.h"
#include "platform/tls/TlsServerContext.h"

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

typedef struct ssl_st SSL;
typedef struct bio_st BIO;

namespace qel::platform::tls {

class TlsSession {
public:
    // The server side of an accepted connection.
    explicit TlsSession(std::shared_ptr<TlsServerContext> context);
    // The client side, naming the server (SNI) and, when the context verifies peers, checking
    // its certificate against that name.
    TlsSession(std::shared_ptr<TlsClientContext> context, const std::string& serverName);
    ~TlsSession();
    TlsSession(const TlsSession&) = delete;
    TlsSession& operator=(const TlsSession&) = delete;

    // Ciphertext that came from the peer.
    void Feed(std::span<const std::uint8_t> ciphertext);
    // The peer's stream ended: the next Read or Handshake tells what that means here (a
    // goodbye, or OpenSSL's "unexpected eof").
    void EndInput();
    bool InputEnded() const { return FInputEnded; }
    // One turn of the handshake with what was fed; true once it is done. Throws TlsError.
    bool Handshake();
    bool HandshakeDone() const;
    // Plaintext decryptable from what was fed; 0 when more must come. Throws
    // SocketError(PeerClosed) at close_notify, TlsError on a broken record.
    std::size_t Read(std::span<std::uint8_t> buffer);
    // A Read can give something without more being fed (not a record's beginning alone).
    bool Pending() const;
    // Encrypts plaintext once the handshake is done; returns how much was taken (a record's
    // worth at least, or 0 during the handshake). Throws TlsError.
    std::size_t Write(std::span<const std::uint8_t> plaintext);
    // Ciphertext waiting to go to the peer.
    std::size_t OutputBytes() const;
    // Moves the waiting ciphertext to the end of out.
    void TakeOutput(std::vector<std::uint8_t>& out);
    // Queues close_notify for the peer.
    void Shutdown();
    std::string SelectedProtocol() const;

private:
    void Bind(SSL_CTX* context);

    std::shared_ptr<void> FContext; // keeps the SSL_CTX alive
    SSL* FSsl = nullptr;
    BIO* FIn = nullptr;  // owned by FSsl
    BIO* FOut = nullptr; // owned by FSsl
    // The last read wanted more: what is fed is a record's beginning.
    bool FStarved = false;
    bool FInputEnded = false;
};

} // namespace qel::platform::tls

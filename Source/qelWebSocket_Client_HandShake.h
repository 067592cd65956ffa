#pragma once
// The client side of the RFC 6455 opening handshake without I/O: the request, and a reader
// that checks the server's answer as its bytes arrive.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace qel {

inline constexpr std::string_view kClientHandshakeRefused = "The server refused the WebSocket upgrade: ";
inline constexpr std::string_view kClientHandshakeBadAccept = "The server's Sec-WebSocket-Accept does not match the key";
inline constexpr std::string_view kClientHandshakeNotUpgrade = "The server's answer does not upgrade to websocket";
inline constexpr std::string_view kClientHandshakeTooLong = "The server's answer to the opening handshake is too long";
// The answer head may be at most this long.
inline constexpr std::size_t kMaxClientHandshakeHead = 16 * 1024;

struct TqelWSClientRequest {
    std::string Host;
    std::uint16_t Port = 80;
    bool TLS = false;
    std::string Parameters = "/"; // path and query
    std::string Protocol;         // offered sub-protocol; empty: none
    std::string Origin;           // empty: none
};

// A fresh Sec-WebSocket-Key: 16 random bytes in Base64.
std::string NewClientKey();
// The request head, through its empty line.
std::string BuildClientHandshake(const TqelWSClientRequest& aRequest, const std::string& aKey);

class TqelWSClientHandshakeReader {
public:
    enum TState : std::uint8_t { hsReading, hsAccepted, hsRefused };

    explicit TqelWSClientHandshakeReader(std::string aKey) : FKey(std::move(aKey)) {}
    // Takes bytes up to the end of the answer's head; the bytes after it are frames.
    std::size_t Put(std::span<const std::uint8_t> aBytes);
    TState State() const { return FState; }
    // Why the answer was refused.
    const std::string& Error() const { return FError; }
    // The sub-protocol the server chose.
    const std::string& Protocol() const { return FProtocol; }

private:
    void Check();
    void Refuse(std::string aError);

    std::string FKey;
    std::string FHead;
    TState FState = hsReading;
    std::string FError;
    std::string FProtocol;
};

} // namespace qel

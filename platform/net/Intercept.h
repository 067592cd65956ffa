#pragma once
// Observes the traffic of every connection of a server (traffic log, throttling).
#include <cstdint>
#include <span>
#include <string_view>

namespace qel::platform::net {

class TcpConnection;

class Intercept {
public:
    virtual ~Intercept() = default;
    virtual void Connected(TcpConnection&) {}
    virtual void Disconnected(TcpConnection&) {}
    virtual void Received(TcpConnection&, std::span<const std::uint8_t>) {}
    virtual void Sent(TcpConnection&, std::span<const std::uint8_t>) {}
    virtual void Status(TcpConnection&, std::string_view) {}
};

} // namespace qel::platform::net

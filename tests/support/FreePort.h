#pragma once
#include "platform/net/Socket.h"

#include <random>

namespace qel::test {

// A loopback port that was free a moment ago. Taken below the kernel's range for outgoing
// connections (32768 and up here), so that no client of a test running beside this one is given
// it before the server binds it.
inline std::uint16_t FreePort()
{
    constexpr std::uint16_t kFirst = 20000, kLast = 32767;
    static thread_local std::mt19937 pick{std::random_device{}()};
    std::uniform_int_distribution<int> port(kFirst, kLast);
    for (int attempt = 0; attempt < 100; ++attempt) {
        try {
            auto s = platform::net::Socket::Listen({"127.0.0.1", static_cast<std::uint16_t>(port(pick)), false}, 1);
            return s.LocalEndpoint().Port;
        } catch (const platform::net::SocketError&) {
            // taken: another
        }
    }
    auto s = platform::net::Socket::Listen({"127.0.0.1", 0, false}, 1);
    return s.LocalEndpoint().Port;
}

} // namespace qel::test

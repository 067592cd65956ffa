#pragma once
#include "platform/net/Socket.h"

namespace qel::test {

// A loopback port that was free a moment ago.
inline std::uint16_t FreePort()
{
    auto s = platform::net::Socket::Listen({"127.0.0.1", 0, false}, 1);
    return s.LocalEndpoint().Port;
}

} // namespace qel::test

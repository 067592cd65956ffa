#pragma once
// Puts a server component on 127.0.0.1 for a test.
#include "qelWebSocket_Server.h"
#include "support/FreePort.h"

namespace qel::test {

// One binding on a free loopback port, events on the connection threads; returns the port.
inline std::uint16_t ListenOnLoopback(TqelWSServer_Indy_Base& server)
{
    const std::uint16_t port = FreePort();
    server.SetNotifyEvents(neNoSync);
    server.SetPort(port);
    server.Bindings().push_back({"127.0.0.1", port, ipV4});
    return port;
}

} // namespace qel::test

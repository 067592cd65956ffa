#pragma once
// The embedded TCP/HTTP server of a server component.
#include "qelWebSocket_Server_Options.h"

#include "platform/net/TcpServer.h"
#include "platform/net/TrafficLog.h"
#include "platform/tls/TlsServerContext.h"

#include <vector>

namespace qel {

class TqelWSHTTPCustomServer : public platform::net::TcpServer {
public:
    std::string ServerSoftware() const { return std::string(qel::ServerSoftware); }

    // The component's bindings; handed to the listener at each activation.
    std::vector<TqelSocketBinding>& SocketBindings() { return FBindings; }
    // Activation opens SocketBindings(); default bindings it adds come back into the list.
    void SetActive(bool aValue);
    bool Active() const { return TcpServer::Active(); }

private:
    std::vector<TqelSocketBinding> FBindings;
};

} // namespace qel

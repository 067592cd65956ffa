/*
 * Copies the component's bindings into the listener before it starts, and copies the listener's
 * own bindings back when the component had none.
 */
#include "qelWebSocket_CustomServer.h"

namespace qel {

void TqelWSHTTPCustomServer::SetActive(bool aValue)
{
    if (aValue && !Active()) {
        auto& listen = Bindings();
        listen.clear();
        for (const auto& b : FBindings)
            listen.push_back({b.IP, b.Port, b.IPVersion == ipV6});
    }
    TcpServer::SetActive(aValue);
    if (aValue && FBindings.empty())
        for (const auto& b : Bindings())
            FBindings.push_back({b.IP, b.Port, b.IPv6 ? ipV6 : ipV4});
}

} // namespace qel

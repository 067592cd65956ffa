#include "qelWebSocket_Server_Options.h"

namespace qel {

void TqelWSOptionsServer::SetReadTimeOut(std::int32_t aValue) {
    // A read pass must wait at least a moment, or the connection loop spins.
    FReadTimeOut = aValue <= 0 ? 1 : aValue;
}

} // namespace qel

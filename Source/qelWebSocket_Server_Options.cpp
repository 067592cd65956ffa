#include "qelWebSocket_Server_Options.h"

namespace qel {

void TqelWSOptionsServer::SetReadTimeOut(std::int32_t aValue) {
    // A read pass must wait at least a moment, or the connection loop spins.
    FReadTimeOut = aValue <= 0 ? 1 : aValue;
}

void TqelWSExtensions::SetMode(TwsApplicationMode aValue) {
    FMode = aValue;
    DeflateFrame.Mode = aValue;
    PerMessage_Deflate.Mode = aValue;
}

void TqelWSExtensions::Assign(const TqelWSExtensions& aSource) {
    SetMode(aSource.FMode);
    DeflateFrame = aSource.DeflateFrame;
    auto& dst = PerMessage_Deflate;
    const auto& src = aSource.PerMessage_Deflate;
    dst.Mode = src.Mode;
    dst.Enabled = src.Enabled;
    dst.ServerMaxWindowBits = src.ServerMaxWindowBits;
    dst.ClientMaxWindowBits = src.ClientMaxWindowBits;
    dst.ServerNoContextTakeOver = src.ServerNoContextTakeOver;
    dst.ClientNoContextTakeOver = src.ClientNoContextTakeOver;
}

} // namespace qel

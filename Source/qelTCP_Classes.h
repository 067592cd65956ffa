#pragma once
#include "qelSocket_Classes.h"

#include "platform/core/Awaited.h"
#include "platform/core/Guarded.h"

namespace qel {

// TCP components (servers and clients) share this base.
class TqelTCPComponent_Base : public TqelSocketComponent_Base {};

} // namespace qel

#include <vector>

namespace qel {

enum TtcpEOFScanBuffer : std::uint8_t { eofScanNone, eofScanLatestBytes, eofScanAllBytes };

// Received-message slots and the raw TCP end-of-message marker.
class TqelTCPConnection_Base : public TqelSocketConnection {
public:
    // Strings polled by other threads are swapped under a short lock.
    std::string MsgReceived() const { return FMsgReceived.Get(); }
    void SetMsgReceived(const std::string& aValue) { FMsgReceived.Set(aValue); }
    std::vector<std::uint8_t> MsgBinaryReceived() const { return FMsgBinaryReceived.Get(); }
    void SetMsgBinaryReceived(std::vector<std::uint8_t> aValue) { FMsgBinaryReceived.Set(std::move(aValue)); }
    std::string MsgException() const { return FMsgException.Get(); }
    void SetMsgException(const std::string& aValue) { FMsgException.Set(aValue); }

    TtcpEOFScanBuffer TCPEndOfFrameScanBuffer() const { return FTCPEndOfFrameScanBuffer; }
    void SetTCPEndOfFrameScanBuffer(TtcpEOFScanBuffer aValue) { FTCPEndOfFrameScanBuffer = aValue; }
    const std::vector<std::uint8_t>& TCPEndOfFrame() const { return FTCPEndOfFrame; }
    void AddTCPEndOfFrame(std::uint8_t aByte) { FTCPEndOfFrame.push_back(aByte); }
    void ClearTCPEndOfFrame() { FTCPEndOfFrame.clear(); }

    // Closes the socket without a closing handshake.
    virtual void DoDropConnection() {}

protected:
    // Waits until a message other than empty has been received, or the deadline passes; the
    // message (empty when none came).
    std::string AwaitMsgReceived(std::chrono::steady_clock::time_point aUntil) const
    {
        std::string seen;
        FMsgReceived.WaitUntil([](const std::string& m) { return !m.empty(); }, aUntil, seen);
        return seen;
    }

    std::atomic<bool> FMustDisconnect{false};

private:
    platform::core::Awaited<std::string> FMsgReceived;
    platform::core::Guarded<std::vector<std::uint8_t>> FMsgBinaryReceived;
    platform::core::Guarded<std::string> FMsgException;
    TtcpEOFScanBuffer FTCPEndOfFrameScanBuffer = eofScanNone;
    std::vector<std::uint8_t> FTCPEndOfFrame;
};

class TqelTCPConnection : public TqelTCPConnection_Base {};

} // namespace qel

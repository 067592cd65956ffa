#pragma once
#include "qelSocket_Classes.h"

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
    std::string MsgReceived() const;
    void SetMsgReceived(const std::string& aValue);
    std::vector<std::uint8_t> MsgBinaryReceived() const;
    void SetMsgBinaryReceived(std::vector<std::uint8_t> aValue);
    std::string MsgException() const;
    void SetMsgException(const std::string& aValue);

    TtcpEOFScanBuffer TCPEndOfFrameScanBuffer() const { return FTCPEndOfFrameScanBuffer; }
    void SetTCPEndOfFrameScanBuffer(TtcpEOFScanBuffer aValue) { FTCPEndOfFrameScanBuffer = aValue; }
    const std::vector<std::uint8_t>& TCPEndOfFrame() const { return FTCPEndOfFrame; }
    void AddTCPEndOfFrame(std::uint8_t aByte) { FTCPEndOfFrame.push_back(aByte); }
    void ClearTCPEndOfFrame() { FTCPEndOfFrame.clear(); }

    // Closes the socket without a closing handshake.
    virtual void DoDropConnection() {}

protected:
    std::atomic<bool> FMustDisconnect{false};

private:
    mutable std::mutex FMsgLock;
    std::string FMsgReceived;
    std::vector<std::uint8_t> FMsgBinaryReceived;
    std::string FMsgException;
    TtcpEOFScanBuffer FTCPEndOfFrameScanBuffer = eofScanNone;
    std::vector<std::uint8_t> FTCPEndOfFrame;
};

class TqelTCPConnection : public TqelTCPConnection_Base {};

} // namespace qel

/*
 * Keeps the last received text, binary data and exception text behind one mutex; getters return
 * copies, so a caller's value stays unchanged when another thread stores a new one.
 */
#include "qelTCP_Classes.h"

namespace qel {

std::string TqelTCPConnection_Base::MsgReceived() const
{
    std::lock_guard l(FMsgLock);
    return FMsgReceived;
}

void TqelTCPConnection_Base::SetMsgReceived(const std::string& aValue)
{
    std::lock_guard l(FMsgLock);
    FMsgReceived = aValue;
}

std::vector<std::uint8_t> TqelTCPConnection_Base::MsgBinaryReceived() const
{
    std::lock_guard l(FMsgLock);
    return FMsgBinaryReceived;
}

void TqelTCPConnection_Base::SetMsgBinaryReceived(std::vector<std::uint8_t> aValue)
{
    std::lock_guard l(FMsgLock);
    // Moves the by-value argument in, so the bytes are not copied again under the lock.
    FMsgBinaryReceived = std::move(aValue);
}

std::string TqelTCPConnection_Base::MsgException() const
{
    std::lock_guard l(FMsgLock);
    return FMsgException;
}

void TqelTCPConnection_Base::SetMsgException(const std::string& aValue)
{
    std::lock_guard l(FMsgLock);
    FMsgException = aValue;
}

} // namespace qel

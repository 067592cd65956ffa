#include "qelSocket_Classes.h"

#include "platform/core/Guid.h"

namespace qel {

bool TqelSocketConnection_Base::Active() const
{
    try {
        return GetActive();
    } catch (...) {
        return false;
    }
}

std::string TqelSocketConnection_Base::Guid() const
{
    std::lock_guard l(FIdentityLock);
    if (FGuid.empty())
        FGuid = platform::core::NewGuidText();
    return FGuid;
}

void TqelSocketConnection_Base::FetchAddresses() const
{
    if (FAddressesFetched)
        return;
    FAddressesFetched = true;
    try {
        FIP = GetIP();
        FLocalIP = GetLocalIP();
        FPort = GetPort();
        FLocalPort = GetLocalPort();
        FIPVersion = GetIPVersion();
    } catch (...) {
    }
}

std::string TqelSocketConnection_Base::IP() const
{
    std::lock_guard l(FIdentityLock);
    FetchAddresses();
    return FIP;
}

std::string TqelSocketConnection_Base::LocalIP() const
{
    std::lock_guard l(FIdentityLock);
    FetchAddresses();
    return FLocalIP;
}

std::uint32_t TqelSocketConnection_Base::Port() const
{
    std::lock_guard l(FIdentityLock);
    FetchAddresses();
    return FPort;
}

std::uint32_t TqelSocketConnection_Base::LocalPort() const
{
    std::lock_guard l(FIdentityLock);
    FetchAddresses();
    return FLocalPort;
}

TwsIPVersion TqelSocketConnection_Base::IPVersion() const
{
    std::lock_guard l(FIdentityLock);
    FetchAddresses();
    return FIPVersion;
}

std::exception_ptr TqelSocketConnection_Base::RawException() const
{
    std::lock_guard l(FIdentityLock);
    return FRawException;
}

void TqelSocketConnection_Base::SetRawException(std::exception_ptr aValue)
{
    std::lock_guard l(FIdentityLock);
    FRawException = std::move(aValue);
}

} // namespace qel

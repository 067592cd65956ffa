#pragma once
// Components that own sockets: their lock set and where their events run.
#include "qelBase_Classes.h"
#include "qelWebSocket_Classes_SyncObjs.h"
#include "qelWebSocket_Types.h"

namespace qel {

// Built into a shared library, events run on the connection threads by default.
#ifdef QEL_SHARED_LIBRARY
inline constexpr TwsNotifyEvent DefaultNotifyEvents = neNoSync;
#else
inline constexpr TwsNotifyEvent DefaultNotifyEvents = neAsynchronous;
#endif

class TqelSocketComponent_Base : public TqelComponent_Base {
public:
    TwsNotifyEvent NotifyEvents() const { return FNotifyEvents.load(); }
    void SetNotifyEvents(TwsNotifyEvent aValue) { FNotifyEvents = aValue; }

    void EnterCS() { FLocks.EnterCS(); }
    void LeaveCS() { FLocks.LeaveCS(); }
    void EnterCS(std::int32_t Index) { FLocks.EnterCS(Index); }
    void LeaveCS(std::int32_t Index) { FLocks.LeaveCS(Index); }
    bool AssignedCS() const { return FLocks.AssignedCS(); }
    TqelLockSet& Locks() { return FLocks; }

protected:
    std::atomic<TwsNotifyEvent> FNotifyEvents{DefaultNotifyEvents};
    TqelLockSet FLocks;
};

} // namespace qel

#include <exception>
#include <memory>
#include <mutex>
#include <string>

namespace qel {

// The root of the connection chain: locks, identity, addresses, counters and the application's slot.
class TqelSocketConnection_Base : public std::enable_shared_from_this<TqelSocketConnection_Base> {
public:
    TqelSocketConnection_Base() = default;
    virtual ~TqelSocketConnection_Base() = default;
    TqelSocketConnection_Base(const TqelSocketConnection_Base&) = delete;
    TqelSocketConnection_Base& operator=(const TqelSocketConnection_Base&) = delete;

    virtual void DoEnterCS() { FLocks.EnterCS(); }
    virtual void DoEnterCS(std::int32_t aIndex) { FLocks.EnterCS(aIndex); }
    virtual void DoLeaveCS() { FLocks.LeaveCS(); }
    virtual void DoLeaveCS(std::int32_t aIndex) { FLocks.LeaveCS(aIndex); }
    TqelCriticalSection& CS() { return FLocks.CS(); }

    bool IsInternal() const { return FIsInternal.load(); }
    void SetIsInternal(bool aValue) { FIsInternal = aValue; }

    // A socket is bound and connected; never raises.
    bool Active() const;
    // Made on first read: 32 upper-case hexadecimal digits.
    std::string Guid() const;
    std::int64_t RecBytes() const { return FRecBytes.load(); }
    std::int64_t SendBytes() const { return FSendBytes.load(); }
    // Addresses are fetched on first read; an error gives empty or 0.
    std::string IP() const;
    std::string LocalIP() const;
    std::uint32_t Port() const;
    std::uint32_t LocalPort() const;
    TwsIPVersion IPVersion() const;

    TwsTransport Transport() const { return FTransport.load(); }
    virtual void SetTransport(TwsTransport aValue) { FTransport = aValue; }
    std::exception_ptr RawException() const;
    void SetRawException(std::exception_ptr aValue);
    // The application's own slot; never freed by the connection.
    void* Data() const { return FData.load(); }
    void SetData(void* aValue) { FData = aValue; }
    bool Freed() const { return FFreed.load(); }
    void SetFreed() { FFreed = true; }

protected:
    virtual bool GetActive() const = 0;
    virtual std::string GetIP() const = 0;
    virtual std::string GetLocalIP() const = 0;
    virtual std::uint32_t GetPort() const = 0;
    virtual std::uint32_t GetLocalPort() const = 0;
    virtual TwsIPVersion GetIPVersion() const = 0;

    TqelLockSet FLocks;
    std::atomic<std::int64_t> FRecBytes{0};
    std::atomic<std::int64_t> FSendBytes{0};

private:
    void FetchAddresses() const;

    std::atomic<bool> FIsInternal{false};
    std::atomic<TwsTransport> FTransport{trpUndefined};
    std::atomic<void*> FData{nullptr};
    std::atomic<bool> FFreed{false};
    mutable std::mutex FIdentityLock; // guid, addresses and the raw exception
    mutable std::string FGuid;
    mutable bool FAddressesFetched = false;
    mutable std::string FIP, FLocalIP;
    mutable std::uint32_t FPort = 0, FLocalPort = 0;
    mutable TwsIPVersion FIPVersion = ipV4;
    std::exception_ptr FRawException;
};

class TqelSocketConnection : public TqelSocketConnection_Base {};

} // namespace qel

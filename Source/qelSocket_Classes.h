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

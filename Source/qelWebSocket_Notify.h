#pragma once
// What carries one connection event from the thread that raised it to the thread that handles
// it, and the locked lists the events wait in.
#include "qelWebSocket_Classes_SyncObjs.h"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <memory>
#include <string>
#include <vector>

namespace qel {

class TqelWSConnection;

// The seven routed event kinds.
enum TqelWSEventKind : std::uint8_t { evConnect, evDisconnect, evMessage, evBinary, evFragmented, evError, evException };

// Bounds of the events waiting for the main thread, per component (the defaults; a component
// may set its own). Past either one a peer that sends faster than the handlers run is slowed
// down instead of growing the queue: its socket stops being read until the main thread has taken
// some. An event loop pauses the connection and serves the others; a connection's own thread
// waits. 10,000 events are several seconds of a busy GUI thread's work; 64 MiB keeps a few
// large binary messages in flight without letting them pile up. One carrier larger than the
// byte bound still goes through, alone.
inline constexpr std::size_t kMaxPendingEvents = 10000;
inline constexpr std::size_t kMaxPendingEventBytes = std::size_t{64} * 1024 * 1024;

// One event's values. The connection is held until the event has run, so a disconnected
// connection outlives the queue that still mentions it.
struct TqelWSNotifyObject {
    TqelWSEventKind Kind = evMessage;
    std::shared_ptr<TqelWSConnection> Connection;
    std::int32_t Int = 0;          // the close code, or a fragment's opcode
    std::string Text;              // a message, an error text or an exception's message
    std::string Text1;             // a fragment's continuation flag: "1" or "0"
    std::vector<std::uint8_t> Stream;
    std::exception_ptr RawException;
    // Keeps the connection from taking input until the event has run or is dropped (an event
    // loop's neSynchronous delivery).
    std::shared_ptr<void> Hold;

    // The bytes it carries, as the pending-event bound counts them.
    std::size_t PayloadBytes() const noexcept { return Text.size() + Text1.size() + Stream.size(); }
};

using TqelWSNotifyObjectPtr = std::unique_ptr<TqelWSNotifyObject>;

// A locked list of carriers in arrival order, counting what it holds. The lock guards the list
// operations only; nothing runs under it.
class TqelWSObjectList {
public:
    void Add(TqelWSNotifyObjectPtr aItem);
    // Adds the carrier when the list holds fewer than aMaxCount carriers and its payload stays
    // within aMaxBytes (an empty list takes any one carrier); on false aItem is left as it was.
    bool TryAdd(TqelWSNotifyObjectPtr& aItem, std::size_t aMaxCount, std::size_t aMaxBytes);
    // Adds the carrier whatever the bounds; false when the list is then at or past either one.
    bool AddAtBound(TqelWSNotifyObjectPtr aItem, std::size_t aMaxCount, std::size_t aMaxBytes);
    // Keeps aHold until the list is down to aLowCount carriers and aLowBytes of payload (at once
    // when it is already), or until it is cleared: a producer paused by a full list is released
    // by the room made, without anyone waiting for it.
    void HoldUntilRoom(std::shared_ptr<void> aHold, std::size_t aLowCount, std::size_t aLowBytes);
    // The first carrier, or none. It stays valid until DeleteFirst: adding never moves it.
    TqelWSNotifyObject* First();
    void DeleteFirst();
    // Every carrier, in order, leaving the list empty.
    std::deque<TqelWSNotifyObjectPtr> TakeAll();
    std::size_t Count() const;
    // The payload bytes of every carrier held.
    std::size_t Bytes() const;
    void Clear();

    TqelCriticalSection& CS() noexcept { return FCS; }
    // Set while a drain of this list runs (read and written under the lock).
    bool Draining = false;

private:
    mutable TqelCriticalSection FCS;
    std::deque<TqelWSNotifyObjectPtr> FItems;
    std::size_t FBytes = 0;
    // Released once the list is within FRoomCount carriers and FRoomBytes of payload.
    std::vector<std::shared_ptr<void>> FRoomHolds;
    std::size_t FRoomCount = 0, FRoomBytes = 0;

    bool HasRoomLocked() const { return FItems.size() <= FRoomCount && FBytes <= FRoomBytes; }
    // Under the lock: the holds due for release, given out to be dropped after the lock is left.
    std::vector<std::shared_ptr<void>> TakeRoomHoldsLocked();
};

} // namespace qel

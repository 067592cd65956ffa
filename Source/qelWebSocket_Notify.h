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

// Bounds of the events waiting for the main thread, per component. Past either one a producer
// that is not the main thread waits for the main thread to take some, so a peer that sends
// faster than the handlers run is slowed down (its socket stops being read) instead of growing
// the queue. 10,000 events are several seconds of a busy GUI thread's work; 64 MiB keeps a few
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
};

} // namespace qel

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
};

using TqelWSNotifyObjectPtr = std::unique_ptr<TqelWSNotifyObject>;

// A locked list of carriers in arrival order. The lock guards the list operations only; nothing
// runs under it.
class TqelWSObjectList {
public:
    void Add(TqelWSNotifyObjectPtr aItem);
    // The first carrier, or none. It stays valid until DeleteFirst: adding never moves it.
    TqelWSNotifyObject* First();
    void DeleteFirst();
    // Every carrier, in order, leaving the list empty.
    std::deque<TqelWSNotifyObjectPtr> TakeAll();
    std::size_t Count() const;
    void Clear();

    TqelCriticalSection& CS() noexcept { return FCS; }
    // Set while a drain of this list runs (read and written under the lock).
    bool Draining = false;

private:
    mutable TqelCriticalSection FCS;
    std::deque<TqelWSNotifyObjectPtr> FItems;
};

} // namespace qel

#pragma once
// Outgoing message queues by level, and the keyed containers: thread-safe lists of items found
// by an identifier, with a lookup cache, grouping by identifier prefix and named sub-queues.
//
// Items in the keyed containers are std::shared_ptr: a lookup hands an item to one thread while
// another may delete it, and the item must outlive both. So a container always drops its own
// reference when it removes an item; the item is freed when its last holder lets go, and
// OwnObjects only records whether the container is the items' owner (nobody else holds them).
// References are dropped after the container's lock is left, so an item's destructor never
// runs under it.
//
// Lock order: a grouped or named container takes its own lock only to find or create the
// sub-queue, and leaves it before taking the sub-queue's lock; inside a cache queue the full
// queue's lock comes before the cache's. Never take a container's lock while holding the lock
// of one of its sub-queues.
#include "qelWebSocket_Classes_SyncObjs.h"
#include "qelWebSocket_Types.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace qel {

class TqelWSConnection;

// ---------------------------------------------------------------------------------------------
// Outgoing queues
// ---------------------------------------------------------------------------------------------

// One queued write: a text, a binary message or a ping.
class TqelQueueObject {
public:
    TqelQueueObject() = default;
    TqelQueueObject(const TqelQueueObject&) = delete;
    TqelQueueObject& operator=(const TqelQueueObject&) = delete;

    std::uint32_t Size() const noexcept { return FSize; }
    void SetSize(std::uint32_t aValue) noexcept { FSize = aValue; }
    TwsStreaming Streaming() const noexcept { return FStreaming; }
    void SetStreaming(TwsStreaming aValue) noexcept { FStreaming = aValue; }
    const std::string& Text() const noexcept { return FText; }
    void SetText(std::string aValue) { FText = std::move(aValue); }
    TOpcode OpCode() const noexcept { return FOpCode; }
    void SetOpCode(TOpcode aValue) noexcept { FOpCode = aValue; }

    const std::vector<std::uint8_t>& Stream() const noexcept { return FStream; }
    // Replaces the bytes with a copy of the whole of aStream: what the caller does with its
    // buffer afterwards never reaches the queued item.
    void SetStream(std::span<const std::uint8_t> aStream) { FStream.assign(aStream.begin(), aStream.end()); }

private:
    std::uint32_t FSize = 0;
    TwsStreaming FStreaming = stmNone;
    std::string FText;
    TOpcode FOpCode = opText;
    std::vector<std::uint8_t> FStream;
};

using TqelQueueObjects = std::vector<std::unique_ptr<TqelQueueObject>>;

std::unique_ptr<TqelQueueObject> NewQueueText(std::string aText, std::uint32_t aSize, TwsStreaming aStreaming);
std::unique_ptr<TqelQueueObject> NewQueueBinary(std::span<const std::uint8_t> aStream, std::uint32_t aSize,
                                                TwsStreaming aStreaming);
// Pings carry size 0 and stmNone.
std::unique_ptr<TqelQueueObject> NewQueuePing(std::string aText);

// Which of the three level lists a queue level fills: qmLevel1 -> 1, qmLevel2 -> 2, else 0.
std::int32_t QueueLevelIndex(TwsQueueMsgLevels aLevel) noexcept;

// A locked list of queued writes; it owns its items. Any thread appends, the connection's reader
// thread drains it with TakeAll and writes without holding the lock.
class TqelQueueList {
public:
    TqelQueueList() = default;
    TqelQueueList(const TqelQueueList&) = delete;
    TqelQueueList& operator=(const TqelQueueList&) = delete;

    void Add(std::unique_ptr<TqelQueueObject> aItem);
    // Moves every item out, in arrival order, and leaves the list empty.
    TqelQueueObjects TakeAll();
    // Frees every item unsent.
    void FreeObjects();
    std::int32_t Count() const;
    // Read without the lock: may be stale while another thread appends.
    bool IsEmpty() const noexcept { return FCount.load(std::memory_order_acquire) == 0; }

private:
    mutable TqelCriticalSection FCS;
    TqelQueueObjects FList;
    std::atomic<std::int32_t> FCount{0};
};

// ---------------------------------------------------------------------------------------------
// Keyed items
// ---------------------------------------------------------------------------------------------

// An item found by its ID. Containers compare IDs under their own lock, so set the ID before
// the item is added anywhere.
class TqelQueueItemBase {
public:
    TqelQueueItemBase() = default;
    explicit TqelQueueItemBase(std::string aID) : FID(std::move(aID)) {}
    virtual ~TqelQueueItemBase() = default;
    TqelQueueItemBase(const TqelQueueItemBase&) = delete;
    TqelQueueItemBase& operator=(const TqelQueueItemBase&) = delete;

    virtual const std::string& GetID() const noexcept { return FID; }
    const std::string& ID() const noexcept { return GetID(); }
    void SetID(std::string aValue) { FID = std::move(aValue); }

protected:
    std::string FID;
};

using TqelQueueItemPtr = std::shared_ptr<TqelQueueItemBase>;

// An item that names the queue it belongs to; like the ID, set before the item is added.
class TqelQueueNameItemBase : public TqelQueueItemBase {
public:
    TqelQueueNameItemBase() = default;
    TqelQueueNameItemBase(std::string aID, std::string aQueue)
        : TqelQueueItemBase(std::move(aID)), FQueue(std::move(aQueue)) {}

    const std::string& Queue() const noexcept { return FQueue; }
    void SetQueue(std::string aValue) { FQueue = std::move(aValue); }

protected:
    std::string FQueue;
};

// A connection keyed by its GUID (the registry's entry).
class TqelQueueItemConnection : public TqelQueueItemBase {
public:
    TqelQueueItemConnection(std::shared_ptr<TqelWSConnection> aConnection, std::string aGuid)
        : TqelQueueItemBase(std::move(aGuid)), FConnection(std::move(aConnection)) {}

    const std::shared_ptr<TqelWSConnection>& Connection() const noexcept { return FConnection; }

private:
    std::shared_ptr<TqelWSConnection> FConnection;
};

// A connection's membership in a channel: ID = the connection's GUID, queue name = the channel.
class TqelQueueItemChannel : public TqelQueueNameItemBase {
public:
    TqelQueueItemChannel(std::shared_ptr<TqelWSConnection> aConnection, std::string aGuid, std::string aChannel)
        : TqelQueueNameItemBase(std::move(aGuid), std::move(aChannel)), FConnection(std::move(aConnection)) {}

    const std::shared_ptr<TqelWSConnection>& Connection() const noexcept { return FConnection; }

private:
    std::shared_ptr<TqelWSConnection> FConnection;
};

// ---------------------------------------------------------------------------------------------
// Containers
// ---------------------------------------------------------------------------------------------

// A lock and a list of shared items of type T.
template <class T>
class TqelQueueCommon {
public:
    using ItemPtr = std::shared_ptr<T>;
    using List = std::vector<ItemPtr>;

    TqelQueueCommon() = default;
    virtual ~TqelQueueCommon() = default;
    TqelQueueCommon(const TqelQueueCommon&) = delete;
    TqelQueueCommon& operator=(const TqelQueueCommon&) = delete;

    bool OwnObjects() const noexcept { return FOwnObjects.load(); }
    void SetOwnObjects(bool aValue) noexcept { FOwnObjects.store(aValue); }

    // Removes every item; their references go from the last to the first, after the lock.
    void Clear()
    {
        List removed = TakeAll();
        while (!removed.empty())
            removed.pop_back();
    }

    virtual std::int32_t GetCount() const
    {
        std::lock_guard l(FCS);
        return static_cast<std::int32_t>(FList.size());
    }

    // A copy of the list taken under the lock, for walks that must not hold it.
    List Snapshot() const
    {
        std::lock_guard l(FCS);
        return FList;
    }

    // Takes the lock and hands out the inner list; every LockList needs its UnlockList.
    List& LockList() noexcept
    {
        FCS.Acquire();
        return FList;
    }
    void UnlockList() noexcept { FCS.Release(); }

    TqelCriticalSection& CS() const noexcept { return FCS; }

protected:
    // Moves the whole list out under the lock.
    List TakeAll()
    {
        List removed;
        std::lock_guard l(FCS);
        removed.swap(FList);
        return removed;
    }

    mutable TqelCriticalSection FCS;
    List FList;

private:
    std::atomic<bool> FOwnObjects{false};
};

// Items found by ID (exact comparison); duplicates are kept and lookups find the first.
class TqelQueueBase : public TqelQueueCommon<TqelQueueItemBase> {
public:
    // Appends aItem; a null item is ignored.
    virtual void AddItem(TqelQueueItemPtr aItem);
    // Removes the first item with aID; false when there is none.
    bool DeleteItem(const std::string& aID) { return ExtractItem(aID) != nullptr; }
    // Removes the item at aIndex; false when aIndex is outside the list.
    bool DeleteItem(std::int32_t aIndex);
    // Removes the first item with aID and hands it to the caller; none when there is none.
    TqelQueueItemPtr ExtractItem(const std::string& aID);

    TqelQueueItemPtr GetItem(const std::string& aID) const;
    TqelQueueItemPtr GetItem(std::int32_t aIndex) const { return GetItemByIndex(aIndex); }
    virtual TqelQueueItemPtr GetItemByIndex(std::int32_t aIndex) const;

    template <class T>
    std::shared_ptr<T> GetItemAs(const std::string& aID) const
    {
        return std::dynamic_pointer_cast<T>(GetItem(aID));
    }
};

// The plain keyed queue.
class TqelQueue : public TqelQueueBase {};

// A keyed queue of at most MaxItems items (0 or less: no limit) that drops its oldest item to
// make room.
class TqelFIFOQueue : public TqelQueueBase {
public:
    std::int32_t MaxItems() const noexcept { return FMaxItems.load(); }
    void SetMaxItems(std::int32_t aValue) noexcept { FMaxItems.store(aValue); }

    void AddItem(TqelQueueItemPtr aItem) override;
    // Appends unless an item with the same ID is present; true when appended.
    bool AddItemIfAbsent(TqelQueueItemPtr aItem);

private:
    // Drops the oldest items until one more fits; the caller holds the lock.
    void MakeRoomLocked(List& aEvicted);

    std::atomic<std::int32_t> FMaxItems{0};
};

// A keyed queue with a name, fixed when it is created.
class TqelQueueNameBase : public TqelQueueBase {
public:
    explicit TqelQueueNameBase(std::string aQueueName = {}) : FQueueName(std::move(aQueueName)) {}
    const std::string& QueueName() const noexcept { return FQueueName; }

private:
    const std::string FQueueName;
};

// A keyed queue with a cache of the items found most recently. Every cached item is also in the
// full queue: lookups that fill the cache, deletions and Clear hold the full queue's lock while
// they touch the cache, so a deleted item is never found in the cache afterwards.
class TqelCacheQueue {
public:
    explicit TqelCacheQueue(std::string aQueueName = {});
    virtual ~TqelCacheQueue() = default;
    TqelCacheQueue(const TqelCacheQueue&) = delete;
    TqelCacheQueue& operator=(const TqelCacheQueue&) = delete;

    const std::string& QueueName() const noexcept { return FQueueName; }

    // The cache's MaxItems; 0 or less looks only in the full queue.
    std::int32_t CacheSize() const noexcept { return FCache.MaxItems(); }
    void SetCacheSize(std::int32_t aValue) noexcept { FCache.SetMaxItems(aValue); }
    bool OwnObjects() const noexcept { return FQueue.OwnObjects(); }
    void SetOwnObjects(bool aValue) noexcept { FQueue.SetOwnObjects(aValue); }

    void AddItem(TqelQueueItemPtr aItem) { FQueue.AddItem(std::move(aItem)); }
    TqelQueueItemPtr GetItem(const std::string& aID);
    bool DeleteItem(const std::string& aID);
    std::int32_t GetCount() const { return FQueue.GetCount(); }
    TqelQueueItemPtr GetItemByIndex(std::int32_t aIndex) const { return FQueue.GetItemByIndex(aIndex); }
    void Clear();

    // Read-only views, for inspection.
    const TqelFIFOQueue& Cache() const noexcept { return FCache; }
    const TqelQueue& Queue() const noexcept { return FQueue; }

private:
    TqelFIFOQueue FCache;
    TqelQueue FQueue;
    const std::string FQueueName;
};

// Cache queues grouped by the first GroupLevel characters of the item IDs (one group when
// GroupLevel <= 0). A group is created, owning its items and with the current CacheSize, the
// first time its key is asked for, also by a lookup or a deletion, and is removed only by Clear.
// CacheSize and GroupLevel are meant to be set before the first item arrives: groups keep the
// cache size they were made with, and items stay in the group they were added to.
class TqelCacheQueueListBase : public TqelQueueCommon<TqelCacheQueue> {
public:
    std::int32_t CacheSize() const noexcept { return FCacheSize.load(); }
    void SetCacheSize(std::int32_t aValue) noexcept { FCacheSize.store(aValue); }
    std::int32_t GroupLevel() const noexcept { return FGroupLevel.load(); }
    void SetGroupLevel(std::int32_t aValue) noexcept { FGroupLevel.store(aValue); }

    void AddItem(TqelQueueItemPtr aItem);
    TqelQueueItemPtr GetItem(const std::string& aID);
    bool DeleteItem(const std::string& aID);
    // The sum of the counts of all groups.
    std::int32_t GetCount() const override;

    // The group key of aID: its first GroupLevel bytes (IDs are ASCII identifiers).
    std::string GroupKey(const std::string& aID) const;
    // The group of aID, created when missing.
    std::shared_ptr<TqelCacheQueue> GetQueue(const std::string& aID);

private:
    std::atomic<std::int32_t> FCacheSize{0};
    std::atomic<std::int32_t> FGroupLevel{1};
};

// The grouped cache queue list as one object.
class TqelCacheQueueList {
public:
    TqelCacheQueueList() = default;
    virtual ~TqelCacheQueueList() = default;
    TqelCacheQueueList(const TqelCacheQueueList&) = delete;
    TqelCacheQueueList& operator=(const TqelCacheQueueList&) = delete;

    std::int32_t CacheSize() const noexcept { return FQueueCache.CacheSize(); }
    void SetCacheSize(std::int32_t aValue) noexcept { FQueueCache.SetCacheSize(aValue); }
    std::int32_t GroupLevel() const noexcept { return FQueueCache.GroupLevel(); }
    void SetGroupLevel(std::int32_t aValue) noexcept { FQueueCache.SetGroupLevel(aValue); }

    virtual void AddItem(TqelQueueItemPtr aItem) { FQueueCache.AddItem(std::move(aItem)); }
    virtual bool DeleteItem(const std::string& aID) { return FQueueCache.DeleteItem(aID); }
    TqelQueueItemPtr GetItem(const std::string& aID) { return FQueueCache.GetItem(aID); }
    std::int32_t GetCount() const { return FQueueCache.GetCount(); }
    void Clear() { FQueueCache.Clear(); }

    TqelCacheQueueListBase& QueueCache() noexcept { return FQueueCache; }

private:
    TqelCacheQueueListBase FQueueCache;
};

// The registry's index of connections by GUID, with TqelQueueItemConnection items.
class TqelCacheQueueListConnections : public TqelCacheQueueList {};

// Named queues, one per queue name (exact comparison), made on first use; owns them. An ID is
// held at most once per named queue when items come in through AddItem.
class TqelQueueNameListBase : public TqelQueueCommon<TqelQueueNameBase> {
public:
    TqelQueueNameListBase() { SetOwnObjects(true); }

    // Adds aItem to the queue named by its Queue, made when missing, unless that queue already
    // holds an item with the same ID; true when added.
    virtual bool AddItem(std::shared_ptr<TqelQueueNameItemBase> aItem);
    // Deletes aID from every named queue, from the last queue to the first.
    void DeleteItem(const std::string& aID);
    // Deletes aID from the queue named aQueueName; false when there is no such queue or no such
    // item in it.
    bool DeleteItem(const std::string& aQueueName, const std::string& aID);
    // The named queue, created empty when missing.
    std::shared_ptr<TqelQueueNameBase> GetQueueByName(const std::string& aQueueName);
    // The named queue, or none; never creates one.
    std::shared_ptr<TqelQueueNameBase> FindQueue(const std::string& aQueueName) const;
    // The names from the last queue to the first, comma-separated; a name holding a space, a
    // control character, a comma or a double quote is double-quoted with inner quotes doubled.
    std::string GetQueuesDelimitedText() const;
    // The sum of the item counts of all named queues.
    std::int32_t GetCount() const override;
};

// The channel index: TqelQueueItemChannel items in one named queue per channel.
class TqelQueueListChannels : public TqelQueueNameListBase {};

} // namespace qel

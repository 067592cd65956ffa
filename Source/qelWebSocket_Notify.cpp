/*
 * Keeps events in arrival order under one lock, with a running total of their payload bytes.
 * Producers add with or without a bound, and the consumer looks at the first item, handles it,
 * then deletes it. A paused producer leaves a hold, which is dropped once deletions or a full take
 * have made room.
 */
#include "qelWebSocket_Notify.h"

#include <mutex>
#include <utility>

namespace qel {

void TqelWSObjectList::Add(TqelWSNotifyObjectPtr aItem)
{
    std::lock_guard l(FCS);
    // Counted before the move, which leaves aItem null.
    FBytes += aItem->PayloadBytes();
    FItems.push_back(std::move(aItem));
}

bool TqelWSObjectList::TryAdd(TqelWSNotifyObjectPtr& aItem, std::size_t aMaxCount, std::size_t aMaxBytes)
{
    const std::size_t size = aItem->PayloadBytes();
    std::lock_guard l(FCS);
    // With a byte bound of 100 and 60 held, a payload of 50 is refused because 110 is over; an
    // empty list would take even 500.
    if (!FItems.empty() && (FItems.size() >= aMaxCount || FBytes + size > aMaxBytes))
        return false;
    FBytes += size;
    FItems.push_back(std::move(aItem));
    return true;
}

bool TqelWSObjectList::AddAtBound(TqelWSNotifyObjectPtr aItem, std::size_t aMaxCount, std::size_t aMaxBytes)
{
    std::lock_guard l(FCS);
    FBytes += aItem->PayloadBytes();
    FItems.push_back(std::move(aItem));
    // Reaching a bound already counts as full: with aMaxCount 3 the third carrier is stored and
    // the result is false.
    return FItems.size() < aMaxCount && FBytes < aMaxBytes;
}

void TqelWSObjectList::HoldUntilRoom(std::shared_ptr<void> aHold, std::size_t aLowCount, std::size_t aLowBytes)
{
    std::lock_guard l(FCS);
    // One pair of marks serves all waiting holds, so the latest call sets the level for earlier
    // ones too.
    FRoomCount = aLowCount;
    FRoomBytes = aLowBytes;
    if (!HasRoomLocked()) // else drained meanwhile: the hold goes after the lock is left
        FRoomHolds.push_back(std::move(aHold));
}

std::vector<std::shared_ptr<void>> TqelWSObjectList::TakeRoomHoldsLocked()
{
    if (FRoomHolds.empty() || !HasRoomLocked())
        return {};
    return std::exchange(FRoomHolds, {});
}

TqelWSNotifyObject* TqelWSObjectList::First()
{
    std::lock_guard l(FCS);
    return FItems.empty() ? nullptr : FItems.front().get();
}

void TqelWSObjectList::DeleteFirst()
{
    // Freed after the lock is left: releasing a hold wakes a connection.
    TqelWSNotifyObjectPtr first;
    std::vector<std::shared_ptr<void>> released;
    std::lock_guard l(FCS);
    if (FItems.empty())
        return;
    first = std::move(FItems.front());
    FItems.pop_front();
    FBytes -= first->PayloadBytes();
    released = TakeRoomHoldsLocked();
}

std::deque<TqelWSNotifyObjectPtr> TqelWSObjectList::TakeAll()
{
    std::deque<TqelWSNotifyObjectPtr> all;
    std::vector<std::shared_ptr<void>> released; // freed after the lock is left
    std::lock_guard l(FCS);
    all.swap(FItems);
    FBytes = 0;
    // Holds go whatever the marks say, since an empty list has room for everyone.
    released = std::exchange(FRoomHolds, {});
    return all;
}

std::size_t TqelWSObjectList::Count() const
{
    std::lock_guard l(FCS);
    return FItems.size();
}

std::size_t TqelWSObjectList::Bytes() const
{
    std::lock_guard l(FCS);
    return FBytes;
}

void TqelWSObjectList::Clear()
{
    auto all = TakeAll();
    all.clear();
}

} // namespace qel

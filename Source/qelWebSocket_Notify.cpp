#include "qelWebSocket_Notify.h"

#include <mutex>

namespace qel {

void TqelWSObjectList::Add(TqelWSNotifyObjectPtr aItem)
{
    std::lock_guard l(FCS);
    FBytes += aItem->PayloadBytes();
    FItems.push_back(std::move(aItem));
}

bool TqelWSObjectList::TryAdd(TqelWSNotifyObjectPtr& aItem, std::size_t aMaxCount, std::size_t aMaxBytes)
{
    const std::size_t size = aItem->PayloadBytes();
    std::lock_guard l(FCS);
    if (!FItems.empty() && (FItems.size() >= aMaxCount || FBytes + size > aMaxBytes))
        return false;
    FBytes += size;
    FItems.push_back(std::move(aItem));
    return true;
}

TqelWSNotifyObject* TqelWSObjectList::First()
{
    std::lock_guard l(FCS);
    return FItems.empty() ? nullptr : FItems.front().get();
}

void TqelWSObjectList::DeleteFirst()
{
    TqelWSNotifyObjectPtr first; // freed after the lock is left
    std::lock_guard l(FCS);
    if (FItems.empty())
        return;
    first = std::move(FItems.front());
    FItems.pop_front();
    FBytes -= first->PayloadBytes();
}

std::deque<TqelWSNotifyObjectPtr> TqelWSObjectList::TakeAll()
{
    std::deque<TqelWSNotifyObjectPtr> all;
    std::lock_guard l(FCS);
    all.swap(FItems);
    FBytes = 0;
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

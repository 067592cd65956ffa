#include "qelWebSocket_Notify.h"

#include <mutex>

namespace qel {

void TqelWSObjectList::Add(TqelWSNotifyObjectPtr aItem)
{
    std::lock_guard l(FCS);
    FItems.push_back(std::move(aItem));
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
}

std::deque<TqelWSNotifyObjectPtr> TqelWSObjectList::TakeAll()
{
    std::deque<TqelWSNotifyObjectPtr> all;
    std::lock_guard l(FCS);
    all.swap(FItems);
    return all;
}

std::size_t TqelWSObjectList::Count() const
{
    std::lock_guard l(FCS);
    return FItems.size();
}

void TqelWSObjectList::Clear()
{
    auto all = TakeAll();
    all.clear();
}

} // namespace qel

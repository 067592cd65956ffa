/*
 * Keeps two sorts of locked lists: writes waiting to be sent, and shared items looked up by ID.
 * The keyed lists rest on a linear search for the first match; a bounded variant that evicts from
 * the front serves as lookup cache over a full queue, while the grouped and named containers pick
 * a sub-queue by ID prefix or by name and pass the call on. Several methods hold a lock and call
 * others that take the same one, so TqelCriticalSection has to be re-entrant. Removed items are
 * parked in a local declared before the lock guard: locals die in reverse order, so the reference
 * is dropped after unlocking.
 */
#include "qelWebSocket_Classes_Queues.h"

#include <algorithm>
#include <iterator>

namespace qel {

// ---------------------------------------------------------------------------------------------
// Outgoing queues
// ---------------------------------------------------------------------------------------------

std::unique_ptr<TqelQueueObject> NewQueueText(std::string aText, std::uint32_t aSize, TwsStreaming aStreaming)
{
    auto item = std::make_unique<TqelQueueObject>();
    item->SetOpCode(opText);
    item->SetText(std::move(aText));
    item->SetSize(aSize);
    item->SetStreaming(aStreaming);
    return item;
}

// The payload goes into Stream and Text stays empty, the reverse of a text or ping item, so OpCode
// tells which of the two to read.
std::unique_ptr<TqelQueueObject> NewQueueBinary(std::span<const std::uint8_t> aStream, std::uint32_t aSize,
                                                TwsStreaming aStreaming)
{
    auto item = std::make_unique<TqelQueueObject>();
    item->SetOpCode(opBinary);
    item->SetStream(aStream);
    item->SetSize(aSize);
    item->SetStreaming(aStreaming);
    return item;
}

std::unique_ptr<TqelQueueObject> NewQueuePing(std::string aText)
{
    auto item = std::make_unique<TqelQueueObject>();
    item->SetOpCode(opPing);
    item->SetText(std::move(aText));
    return item;
}

std::int32_t QueueLevelIndex(TwsQueueMsgLevels aLevel) noexcept
{
    switch (aLevel) {
    case qmLevel1:
        return 1;
    case qmLevel2:
        return 2;
    default:
        return 0;
    }
}

void TqelQueueList::Add(std::unique_ptr<TqelQueueObject> aItem)
{
    std::lock_guard l(FCS);
    FList.push_back(std::move(aItem));
    // Stored while the lock is still held, so the counter changes in the same order as the list;
    // IsEmpty relies on it without locking.
    FCount.store(static_cast<std::int32_t>(FList.size()), std::memory_order_release);
}

TqelQueueObjects TqelQueueList::TakeAll()
{
    TqelQueueObjects taken;
    std::lock_guard l(FCS);
    // The swap takes constant time however long the queue is, so appending threads are held up
    // only briefly.
    taken.swap(FList);
    FCount.store(0, std::memory_order_release);
    return taken;
}

void TqelQueueList::FreeObjects()
{
    // The discarded result is destroyed at the end of this statement, when TakeAll has already
    // left the lock.
    TakeAll();
}

std::int32_t TqelQueueList::Count() const
{
    std::lock_guard l(FCS);
    return static_cast<std::int32_t>(FList.size());
}

// ---------------------------------------------------------------------------------------------
// Keyed queues
// ---------------------------------------------------------------------------------------------

namespace {

// The first item with aID; the caller holds the list's lock.
template <class L>
auto FindByID(L& aList, const std::string& aID)
{
    // Null entries are skipped instead of dereferenced, and scanning from the front makes the
    // earliest added of several equal IDs win.
    return std::find_if(aList.begin(), aList.end(),
                        [&aID](const TqelQueueItemPtr& item) { return item && item->GetID() == aID; });
}

} // namespace

void TqelQueueBase::AddItem(TqelQueueItemPtr aItem)
{
    if (!aItem)
        return;
    std::lock_guard l(FCS);
    FList.push_back(std::move(aItem));
}

TqelQueueItemPtr TqelQueueBase::ExtractItem(const std::string& aID)
{
    std::lock_guard l(FCS);
    auto it = FindByID(FList, aID);
    if (it == FList.end())
        return nullptr;
    // Moving the pointer out leaves a null slot for erase to remove. The item itself lives on in
    // the returned pointer, so a caller that drops it frees it outside the lock.
    TqelQueueItemPtr item = std::move(*it);
    FList.erase(it);
    return item;
}

bool TqelQueueBase::DeleteItem(std::int32_t aIndex)
{
    TqelQueueItemPtr removed;
    std::lock_guard l(FCS);
    if (aIndex < 0 || static_cast<std::size_t>(aIndex) >= FList.size())
        return false;
    removed = std::move(FList[static_cast<std::size_t>(aIndex)]);
    FList.erase(FList.begin() + aIndex);
    return true;
}

TqelQueueItemPtr TqelQueueBase::GetItem(const std::string& aID) const
{
    std::lock_guard l(FCS);
    auto it = FindByID(FList, aID);
    // The pointer is copied while the lock is held, so the result stays valid even if another
    // thread deletes the item right afterwards.
    return it == FList.end() ? nullptr : *it;
}

TqelQueueItemPtr TqelQueueBase::GetItemByIndex(std::int32_t aIndex) const
{
    std::lock_guard l(FCS);
    if (aIndex < 0 || static_cast<std::size_t>(aIndex) >= FList.size())
        return nullptr;
    return FList[static_cast<std::size_t>(aIndex)];
}

void TqelFIFOQueue::MakeRoomLocked(List& aEvicted)
{
    // Evicting until there is room keeps the bound also after MaxItems was lowered.
    const std::int32_t maxItems = MaxItems();
    if (maxItems <= 0)
        return;
    // One place is kept free for the item the caller appends next. With MaxItems 3 and 5 items
    // held, keep is 2 and drop is 3; the two newest stay and the append brings the list to 3. The
    // early return for 0 or less also keeps this subtraction from wrapping.
    const std::size_t keep = static_cast<std::size_t>(maxItems) - 1;
    if (FList.size() <= keep)
        return;
    const auto drop = static_cast<std::ptrdiff_t>(FList.size() - keep);
    std::move(FList.begin(), FList.begin() + drop, std::back_inserter(aEvicted));
    FList.erase(FList.begin(), FList.begin() + drop);
}

void TqelFIFOQueue::AddItem(TqelQueueItemPtr aItem)
{
    if (!aItem)
        return;
    List evicted; // released after the lock
    std::lock_guard l(FCS);
    MakeRoomLocked(evicted);
    FList.push_back(std::move(aItem));
}

bool TqelFIFOQueue::AddItemIfAbsent(TqelQueueItemPtr aItem)
{
    List evicted;
    std::lock_guard l(FCS);
    // Tested before making room, so a refused duplicate never costs another item its place.
    if (!aItem || FindByID(FList, aItem->GetID()) != FList.end())
        return false;
    MakeRoomLocked(evicted);
    FList.push_back(std::move(aItem));
    return true;
}

// ---------------------------------------------------------------------------------------------
// Cache queue
// ---------------------------------------------------------------------------------------------

TqelCacheQueue::TqelCacheQueue(std::string aQueueName) : FQueueName(std::move(aQueueName))
{
    // The cache only points at items of the full queue.
    FCache.SetOwnObjects(false);
}

TqelQueueItemPtr TqelCacheQueue::GetItem(const std::string& aID)
{
    // This test can't be left to the cache: a FIFO queue with MaxItems 0 or less is unbounded and
    // would collect every item ever looked up.
    if (CacheSize() <= 0)
        return FQueue.GetItem(aID);
    // A hit needs only the cache's lock and doesn't renew the item's place. With CacheSize 2,
    // looking up A, B, A, C evicts A and leaves B and C.
    if (auto hit = FCache.GetItem(aID))
        return hit;
    // Found and cached under the full queue's lock, so a concurrent DeleteItem cannot slip in
    // between and leave a deleted item in the cache.
    std::lock_guard l(FQueue.CS());
    auto item = FQueue.GetItem(aID);
    // Another thread may have cached the same item since the miss above; AddItemIfAbsent then
    // refuses it, which keeps the cache free of double entries.
    if (item)
        FCache.AddItemIfAbsent(item);
    return item;
}

bool TqelCacheQueue::DeleteItem(const std::string& aID)
{
    // The cache is purged whatever CacheSize is now: it may hold entries from a larger size.
    TqelQueueItemPtr removed;
    std::lock_guard l(FQueue.CS());
    // Dropping this reference under the lock can't free the item, as the full queue still holds it
    // until the next line.
    FCache.ExtractItem(aID);
    removed = FQueue.ExtractItem(aID);
    return removed != nullptr;
}

void TqelCacheQueue::Clear()
{
    TqelQueue::List items; // keeps the items alive until the locks are left
    {
        std::lock_guard l(FQueue.CS());
        items = FQueue.Snapshot();
        FCache.Clear();
        FQueue.Clear();
    }
    // Popping from the back fixes the release order as last to first, which the vector's own
    // destructor doesn't promise.
    while (!items.empty())
        items.pop_back();
}

// ---------------------------------------------------------------------------------------------
// Grouped cache queues
// ---------------------------------------------------------------------------------------------

std::string TqelCacheQueueListBase::GroupKey(const std::string& aID) const
{
    const std::int32_t level = GroupLevel();
    if (level <= 0)
        return {};
    // With GroupLevel 2, "abcd" falls in group "ab"; an ID shorter than the level is its own key.
    return aID.substr(0, static_cast<std::size_t>(level));
}

std::shared_ptr<TqelCacheQueue> TqelCacheQueueListBase::GetQueue(const std::string& aID)
{
    std::string key = GroupKey(aID);
    // Held across search and append, so two threads asking for a new key at once get the same
    // group.
    std::lock_guard l(FCS);
    for (const auto& group : FList)
        if (group->QueueName() == key)
            return group;
    auto group = std::make_shared<TqelCacheQueue>(std::move(key));
    group->SetCacheSize(CacheSize());
    group->SetOwnObjects(true);
    FList.push_back(group);
    return group;
}

void TqelCacheQueueListBase::AddItem(TqelQueueItemPtr aItem)
{
    if (!aItem)
        return;
    // The group is looked up before the argument is moved from, so reading the ID here is sound.
    GetQueue(aItem->GetID())->AddItem(std::move(aItem));
}

TqelQueueItemPtr TqelCacheQueueListBase::GetItem(const std::string& aID)
{
    return GetQueue(aID)->GetItem(aID);
}

bool TqelCacheQueueListBase::DeleteItem(const std::string& aID)
{
    return GetQueue(aID)->DeleteItem(aID);
}

std::int32_t TqelCacheQueueListBase::GetCount() const
{
    std::int32_t count = 0;
    // Walks a copy so that no group's lock is taken under the list's lock. Groups are counted one
    // after another, so the sum may match no single moment while other threads add or delete.
    for (const auto& group : Snapshot())
        count += group->GetCount();
    return count;
}

// ---------------------------------------------------------------------------------------------
// Named queues
// ---------------------------------------------------------------------------------------------

namespace {

bool NeedsQuotes(const std::string& aName)
{
    return std::any_of(aName.begin(), aName.end(), [](char c) {
        // Without the unsigned cast, bytes from 0x80 up would be negative where char is signed and
        // would count as control characters, so names in UTF-8 would be quoted needlessly.
        const auto u = static_cast<unsigned char>(c);
        return u <= 0x20 || u == 0x7F || c == ',' || c == '"';
    });
}

void AppendQuoted(std::string& aOut, const std::string& aName)
{
    aOut += '"';
    for (char c : aName) {
        // A quote inside the name is written twice: a"b becomes "a""b".
        if (c == '"')
            aOut += '"';
        aOut += c;
    }
    aOut += '"';
}

} // namespace

std::shared_ptr<TqelQueueNameBase> TqelQueueNameListBase::FindQueue(const std::string& aQueueName) const
{
    std::lock_guard l(FCS);
    auto it = std::find_if(FList.rbegin(), FList.rend(),
                           [&aQueueName](const ItemPtr& queue) { return queue->QueueName() == aQueueName; });
    return it == FList.rend() ? nullptr : *it;
}

std::shared_ptr<TqelQueueNameBase> TqelQueueNameListBase::GetQueueByName(const std::string& aQueueName)
{
    std::lock_guard l(FCS);
    // FindQueue takes the same lock again; holding it from here to the append keeps names unique.
    if (auto queue = FindQueue(aQueueName))
        return queue;
    auto queue = std::make_shared<TqelQueueNameBase>(aQueueName);
    queue->SetOwnObjects(true);
    FList.push_back(queue);
    return queue;
}

bool TqelQueueNameListBase::AddItem(std::shared_ptr<TqelQueueNameItemBase> aItem)
{
    if (!aItem)
        return false;
    // The list's lock is already released when this returns, so taking the named queue's lock next
    // keeps to the lock order.
    auto queue = GetQueueByName(aItem->Queue());
    // Look-up and append as one step under the named queue's lock.
    std::lock_guard l(queue->CS());
    if (queue->GetItem(aItem->GetID()))
        return false;
    queue->AddItem(std::move(aItem));
    return true;
}

void TqelQueueNameListBase::DeleteItem(const std::string& aID)
{
    // Queues created after this copy are not visited. A queue left empty stays in the list.
    const List queues = Snapshot();
    for (auto it = queues.rbegin(); it != queues.rend(); ++it)
        (*it)->DeleteItem(aID);
}

bool TqelQueueNameListBase::DeleteItem(const std::string& aQueueName, const std::string& aID)
{
    auto queue = FindQueue(aQueueName);
    return queue && queue->DeleteItem(aID);
}

std::string TqelQueueNameListBase::GetQueuesDelimitedText() const
{
    const List queues = Snapshot();
    std::string text;
    // Queues made in the order a, "b c" give the text "b c",a with the quotes included.
    for (auto it = queues.rbegin(); it != queues.rend(); ++it) {
        if (it != queues.rbegin())
            text += ',';
        const std::string& name = (*it)->QueueName();
        if (NeedsQuotes(name))
            AppendQuoted(text, name);
        else
            text += name;
    }
    return text;
}

std::int32_t TqelQueueNameListBase::GetCount() const
{
    std::int32_t count = 0;
    for (const auto& queue : Snapshot())
        count += queue->GetCount();
    return count;
}

} // namespace qel

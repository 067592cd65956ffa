/*
 * Keeps file contents in a map beside a list of keys ordered by use, with one lock over both and
 * the byte total. Find drops an entry whose file identity has changed and moves a hit to the
 * front; Add evicts from the back. Callers share ownership, so an evicted document lives on while
 * someone still reads it.
 */
#include "platform/http/DocumentCache.h"

namespace qel::platform::http {

FileIdentity FileIdentity::Of(const struct stat& st)
{
    return {st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim};
}

bool FileIdentity::operator==(const FileIdentity& other) const
{
    return Device == other.Device && Inode == other.Inode && Size == other.Size &&
           Modified.tv_sec == other.Modified.tv_sec && Modified.tv_nsec == other.Modified.tv_nsec &&
           Changed.tv_sec == other.Changed.tv_sec && Changed.tv_nsec == other.Changed.tv_nsec;
}

DocumentCache::DocumentCache(std::size_t maxFileBytes, std::size_t maxTotalBytes)
    : FMaxFileBytes(maxFileBytes), FMaxTotalBytes(maxTotalBytes)
{
}

std::shared_ptr<const CachedDocument> DocumentCache::Find(const std::string& key, const FileIdentity& current)
{
    std::lock_guard lock(FLock);
    const auto at = FSlots.find(key);
    if (at == FSlots.end())
        return nullptr;
    if (!(at->second.Entry->Identity == current)) {
        EraseLocked(at);
        return nullptr;
    }
    // Splicing moves the node without invalidating the iterator stored in the slot.
    FUses.splice(FUses.begin(), FUses, at->second.Use);
    return at->second.Entry;
}

void DocumentCache::Add(const std::string& key, std::shared_ptr<const CachedDocument> entry)
{
    const std::size_t size = entry->Bytes->Size();
    if (size > FMaxFileBytes || size > FMaxTotalBytes)
        return;
    std::lock_guard lock(FLock);
    if (const auto at = FSlots.find(key); at != FSlots.end())
        EraseLocked(at);
    FUses.push_front(key);
    FSlots.emplace(key, Slot{std::move(entry), FUses.begin()});
    FTotal += size;
    // With a limit of 100, adding 30 to 90 gives 120, so the oldest go until 100 or less remains.
    // The new entry is at the front and fits alone, so it stays.
    while (FTotal > FMaxTotalBytes)
        EraseLocked(FSlots.find(FUses.back()));
}

std::size_t DocumentCache::TotalBytes() const
{
    std::lock_guard lock(FLock);
    return FTotal;
}

// The caller holds FLock. The slot goes last because the size and the list position are read from
// it.
void DocumentCache::EraseLocked(std::unordered_map<std::string, Slot>::iterator at)
{
    FTotal -= at->second.Entry->Bytes->Size();
    FUses.erase(at->second.Use);
    FSlots.erase(at);
}

} // namespace qel::platform::http

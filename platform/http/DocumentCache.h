#pragma once
// Small document-root files kept in memory, least recently used out first. An entry is only
// good while the file it was read from is the same: same device, inode, size, modification and
// change times, so an edited, replaced or renamed file is read again.
#include "platform/core/Stream.h"

#include <sys/stat.h>

#include <cstddef>
#include <filesystem>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

namespace qel::platform::http {

struct FileIdentity {
    dev_t Device = 0;
    ino_t Inode = 0;
    off_t Size = 0;
    timespec Modified{};
    timespec Changed{};

    static FileIdentity Of(const struct stat& st);
    bool operator==(const FileIdentity& other) const;
};

struct CachedDocument {
    FileIdentity Identity;
    std::filesystem::path File;
    std::shared_ptr<core::SharedBytesStream> Bytes;
};

class DocumentCache {
public:
    DocumentCache(std::size_t maxFileBytes, std::size_t maxTotalBytes);

    // Files larger than this are never kept.
    std::size_t MaxFileBytes() const { return FMaxFileBytes; }
    // The entry under key when it was read from the file now seen as current; an entry for an
    // older file goes.
    std::shared_ptr<const CachedDocument> Find(const std::string& key, const FileIdentity& current);
    // Keeps the entry (replacing one under the same key) when its file is small enough, then
    // lets the least recently used go until the total fits.
    void Add(const std::string& key, std::shared_ptr<const CachedDocument> entry);
    std::size_t TotalBytes() const;

private:
    struct Slot {
        std::shared_ptr<const CachedDocument> Entry;
        std::list<std::string>::iterator Use;
    };
    void EraseLocked(std::unordered_map<std::string, Slot>::iterator at);

    const std::size_t FMaxFileBytes;
    const std::size_t FMaxTotalBytes;
    mutable std::mutex FLock;
    std::unordered_map<std::string, Slot> FSlots;
    std::list<std::string> FUses; // most recent first
    std::size_t FTotal = 0;
};

} // namespace qel::platform::http

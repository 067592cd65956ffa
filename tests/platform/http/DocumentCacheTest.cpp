#include "platform/http/DocumentCache.h"

#include <gtest/gtest.h>

using namespace qel::platform;
using namespace qel::platform::http;

namespace {

FileIdentity Identity(ino_t inode, off_t size, time_t modified = 100)
{
    FileIdentity id;
    id.Device = 1;
    id.Inode = inode;
    id.Size = size;
    id.Modified.tv_sec = modified;
    id.Changed.tv_sec = modified;
    return id;
}

std::shared_ptr<const CachedDocument> Entry(ino_t inode, std::size_t size)
{
    auto entry = std::make_shared<CachedDocument>();
    entry->Identity = Identity(inode, static_cast<off_t>(size));
    entry->File = "/srv/" + std::to_string(inode);
    entry->Bytes = std::make_shared<core::SharedBytesStream>(std::vector<std::uint8_t>(size, 'x'));
    return entry;
}

} // namespace

TEST(HttpDocumentCache, AnEntryAnswersOnlyForTheSameFile)
{
    DocumentCache cache(100, 1000);
    cache.Add("a", Entry(1, 10));
    EXPECT_TRUE(cache.Find("a", Identity(1, 10)));
    EXPECT_FALSE(cache.Find("b", Identity(1, 10)));
    struct {
        const char* what;
        FileIdentity seen;
    } changed[] = {
        {"another inode", Identity(2, 10)},
        {"another size", Identity(1, 11)},
        {"modified", Identity(1, 10, 101)},
    };
    for (const auto& c : changed) {
        cache.Add("a", Entry(1, 10));
        EXPECT_FALSE(cache.Find("a", c.seen)) << c.what;
        EXPECT_EQ(cache.TotalBytes(), 0u) << c.what << ": the old entry goes";
        EXPECT_FALSE(cache.Find("a", Identity(1, 10))) << c.what;
    }
    auto device = Identity(1, 10);
    device.Device = 2;
    auto changedOnly = Identity(1, 10);
    changedOnly.Changed.tv_nsec = 1;
    for (const auto& seen : {device, changedOnly}) {
        cache.Add("a", Entry(1, 10));
        EXPECT_FALSE(cache.Find("a", seen));
    }
}

TEST(HttpDocumentCache, BoundsFilesAndTotalLeastRecentlyUsedFirst)
{
    DocumentCache cache(100, 250);
    cache.Add("big", Entry(9, 101));
    EXPECT_FALSE(cache.Find("big", Identity(9, 101))) << "larger than a file may be";
    cache.Add("a", Entry(1, 100));
    cache.Add("b", Entry(2, 100));
    cache.Add("a", Entry(1, 100)); // replaced, counted once
    EXPECT_EQ(cache.TotalBytes(), 200u);
    ASSERT_TRUE(cache.Find("b", Identity(2, 100))); // "a" is now the least recently used
    cache.Add("c", Entry(3, 100));
    EXPECT_EQ(cache.TotalBytes(), 200u);
    EXPECT_FALSE(cache.Find("a", Identity(1, 100)));
    EXPECT_TRUE(cache.Find("b", Identity(2, 100)));
    EXPECT_TRUE(cache.Find("c", Identity(3, 100)));
}

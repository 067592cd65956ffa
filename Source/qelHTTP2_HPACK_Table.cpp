/*
 * Serves the fixed HPACK fields and a size-bounded queue of recent ones through one index space.
 * The static entries sit in an array built on first use, while the dynamic ones live in a deque
 * whose front is the newest. Additions and a lowered maximum both go through EvictTo, which keeps
 * the running size in step with the queue. The lookups only read, and turn deque positions into
 * indices by adding 62.
 */
#include "qelHTTP2_HPACK_Table.h"

#include <array>

namespace qel {

namespace {

// The blank entry in slot 0 makes the HPACK index equal the array position, so callers need no
// offset but must start at 1.
const std::array<TqelHTTP2_TableEntry, kHPackStaticTableLength + 1>& StaticEntries()
{
    // RFC 7541 Appendix A.
    static const std::array<TqelHTTP2_TableEntry, kHPackStaticTableLength + 1> entries = {{
        {"", ""},
        {":authority", ""},
        {":method", "GET"},
        {":method", "POST"},
        {":path", "/"},
        {":path", "/index.html"},
        {":scheme", "http"},
        {":scheme", "https"},
        {":status", "200"},
        {":status", "204"},
        {":status", "206"},
        {":status", "304"},
        {":status", "400"},
        {":status", "404"},
        {":status", "500"},
        {"accept-charset", ""},
        {"accept-encoding", "gzip, deflate"},
        {"accept-language", ""},
        {"accept-ranges", ""},
        {"accept", ""},
        {"access-control-allow-origin", ""},
        {"age", ""},
        {"allow", ""},
        {"authorization", ""},
        {"cache-control", ""},
        {"content-disposition", ""},
        {"content-encoding", ""},
        {"content-language", ""},
        {"content-length", ""},
        {"content-location", ""},
        {"content-range", ""},
        {"content-type", ""},
        {"cookie", ""},
        {"date", ""},
        {"etag", ""},
        {"expect", ""},
        {"expires", ""},
        {"from", ""},
        {"host", ""},
        {"if-match", ""},
        {"if-modified-since", ""},
        {"if-none-match", ""},
        {"if-range", ""},
        {"if-unmodified-since", ""},
        {"last-modified", ""},
        {"link", ""},
        {"location", ""},
        {"max-forwards", ""},
        {"proxy-authenticate", ""},
        {"proxy-authorization", ""},
        {"range", ""},
        {"referer", ""},
        {"refresh", ""},
        {"retry-after", ""},
        {"server", ""},
        {"set-cookie", ""},
        {"strict-transport-security", ""},
        {"transfer-encoding", ""},
        {"user-agent", ""},
        {"vary", ""},
        {"via", ""},
        {"www-authenticate", ""},
    }};
    return entries;
}

} // namespace

// The span has 62 elements, the unused slot 0 included, so a loop over the fields starts at 1.
std::span<const TqelHTTP2_TableEntry> HPackStaticTable()
{
    return StaticEntries();
}

// ---- Dynamic table ---------------------------------------------------------------------------

void TqelHTTP2_DynamicTable::EvictTo(std::size_t aSize)
{
    // The oldest entry goes first. Subtract its size before pop_back, which destroys the strings
    // that Size() reads.
    while (FUsedSize > aSize && !FItems.empty()) {
        FUsedSize -= FItems.back().Size();
        FItems.pop_back();
    }
}

void TqelHTTP2_DynamicTable::SetMaxTableSize(std::size_t aValue)
{
    FMaxTableSize = aValue;
    EvictTo(aValue);
}

void TqelHTTP2_DynamicTable::AddItem(std::string_view aName, std::string_view aValue)
{
    // For example, "host" with "example.com" counts 4 + 11 + 32 = 47; under a maximum of 100,
    // older entries are evicted until at most 53 remain in use.
    const std::size_t size = aName.size() + aValue.size() + kHPackEntryOverhead;
    // This test must come before the subtraction below, which would wrap around for an entry
    // larger than the maximum.
    if (size > FMaxTableSize) {
        EvictTo(0);
        return;
    }
    // Eviction runs before the strings are copied, so aName and aValue must not view an entry of
    // this table.
    EvictTo(FMaxTableSize - size);
    FItems.push_front({std::string(aName), std::string(aValue)});
    FUsedSize += size;
}

// ---- Both tables -----------------------------------------------------------------------------

const TqelHTTP2_TableEntry* TqelHTTP2_HeaderTable::GetItem(std::size_t aIndex) const
{
    if (aIndex >= 1 && aIndex <= kHPackStaticTableLength)
        return &StaticEntries()[aIndex];
    // Index 62 maps to position 0. The first condition keeps the unsigned subtraction from
    // wrapping.
    if (aIndex > kHPackStaticTableLength && aIndex - kHPackStaticTableLength - 1 < FDynamicTable.Count())
        return &FDynamicTable.Item(aIndex - kHPackStaticTableLength - 1);
    return nullptr;
}

std::int64_t TqelHTTP2_HeaderTable::GetBestMatchingIndex(const TqelHTTP2_TableEntry& aField,
                                                         bool& aIsFullMatch) const
{
    // Both loops return directly on a full match, so the flag starts true and is cleared only once
    // they have found none.
    aIsFullMatch = true;
    std::int64_t staticName = -1, dynamicName = -1;
    const auto& statics = StaticEntries();
    for (std::size_t i = 1; i <= kHPackStaticTableLength; ++i) {
        if (statics[i].Name != aField.Name)
            continue;
        if (statics[i].Value == aField.Value)
            return static_cast<std::int64_t>(i);
        // Only the first name match is kept: ":status" with "302" gives 8, the first of the
        // ":status" entries.
        if (staticName < 0)
            staticName = static_cast<std::int64_t>(i);
    }
    for (std::size_t p = 0; p < FDynamicTable.Count(); ++p) {
        const auto& entry = FDynamicTable.Item(p);
        if (entry.Name != aField.Name)
            continue;
        const auto index = static_cast<std::int64_t>(kHPackStaticTableLength + 1 + p);
        if (entry.Value == aField.Value)
            return index;
        if (dynamicName < 0)
            dynamicName = index;
    }
    aIsFullMatch = false;
    return staticName >= 0 ? staticName : dynamicName;
}

} // namespace qel

#pragma once
// HPACK header fields and tables (RFC 7541 sections 2.3 and 4, Appendix A): the static table,
// the dynamic table with its size accounting and eviction, and lookups over both.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qel {

// Size an entry counts beyond its name and value octets (RFC 7541 section 4.1).
inline constexpr std::size_t kHPackEntryOverhead = 32;
inline constexpr std::size_t kHPackStaticTableLength = 61;
inline constexpr std::size_t kHPackDefaultTableSize = 4096;

// One header field. Names and values are octets; the text is kept as it came (UTF-8 or not).
struct TqelHTTP2_TableEntry {
    std::string Name;
    std::string Value;
    bool Sensitive = false; // encoded as never indexed (RFC 7541 section 6.2.3)

    std::size_t NameLength() const { return Name.size(); }
    std::size_t ValueLength() const { return Value.size(); }
    std::size_t Size() const { return Name.size() + Value.size() + kHPackEntryOverhead; }
    bool operator==(const TqelHTTP2_TableEntry&) const = default;
};

// A decoded header block, or a list to encode, in block order.
using TqelHTTP2HeaderList = std::vector<TqelHTTP2_TableEntry>;

// Entries 1-61; index 0 is unused.
std::span<const TqelHTTP2_TableEntry> HPackStaticTable();

// Newest entry first.
class TqelHTTP2_DynamicTable {
public:
    std::size_t MaxTableSize() const { return FMaxTableSize; }
    // A smaller maximum evicts the oldest entries until the rest fits.
    void SetMaxTableSize(std::size_t aValue);
    std::size_t UsedSize() const { return FUsedSize; }
    std::size_t Count() const { return FItems.size(); }
    // Position 0 is the newest entry.
    const TqelHTTP2_TableEntry& Item(std::size_t aPosition) const { return FItems[aPosition]; }
    // Evicts the oldest entries until the new one fits, then inserts it as the newest. An entry
    // larger than the maximum leaves the table empty and is not added (RFC 7541 section 4.4).
    void AddItem(std::string_view aName, std::string_view aValue);

private:
    void EvictTo(std::size_t aSize);

    std::deque<TqelHTTP2_TableEntry> FItems;
    std::size_t FMaxTableSize = kHPackDefaultTableSize;
    std::size_t FUsedSize = 0;
};

// The static table in front of the dynamic one: indices 1-61 static, 62 + p dynamic position p.
class TqelHTTP2_HeaderTable {
public:
    // The entry at an index; nullptr outside both tables (index 0 included). A dynamic entry is
    // valid until the table next changes.
    const TqelHTTP2_TableEntry* GetItem(std::size_t aIndex) const;
    // The best index for a field: a full match (name and value) in the static table, then in the
    // dynamic table from the newest; else the first name match, static before dynamic; -1 for
    // none. Comparisons are exact.
    std::int64_t GetBestMatchingIndex(const TqelHTTP2_TableEntry& aField, bool& aIsFullMatch) const;

    TqelHTTP2_DynamicTable& DynamicTable() { return FDynamicTable; }
    const TqelHTTP2_DynamicTable& DynamicTable() const { return FDynamicTable; }
    std::size_t DynamicTableLength() const { return FDynamicTable.Count(); }
    std::size_t MaxDynamicTableSize() const { return FDynamicTable.MaxTableSize(); }
    std::size_t UsedDynamicTableSize() const { return FDynamicTable.UsedSize(); }

private:
    TqelHTTP2_DynamicTable FDynamicTable;
};

} // namespace qel

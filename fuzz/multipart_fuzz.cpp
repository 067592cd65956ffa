// libFuzzer target for the multipart scanner and the upload name rules. The first byte picks
// the boundary, the header bound and how the rest is cut into pieces. Besides not crashing it
// checks that:
// - the events are the same whether the body comes whole, in pieces or one byte at a time
//   (unused bytes are given again with the next piece, as the decoder does);
// - a Put uses no more than it is given, and Position() counts exactly what was used;
// - every data range lies within the body, ranges come in order, and each ends where the
//   body holds a delimiter;
// - a part's end names the file its start named; nothing follows the closing delimiter;
// - a kept header text stays within its bound;
// - a stored name is one plain component without control characters.
#include "platform/http/MultipartScanner.h"
#include "platform/http/UploadFileName.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>
#include <vector>

using namespace qel::platform::http;

namespace {

void Check(bool aCondition)
{
    if (!aCondition)
        std::abort();
}

struct Item {
    MultipartEvent Event;
    std::string FileName;
    std::uint64_t DataStart, DataEnd;
    bool operator==(const Item&) const = default;
};

void CheckName(const std::string& aSupplied)
{
    const auto stored = SafeUploadName(aSupplied);
    if (!stored)
        return;
    Check(!stored->empty() && *stored != "." && *stored != ".." && stored->size() <= 255);
    Check(stored->find_first_of("/\\") == std::string::npos);
    Check(std::none_of(stored->begin(), stored->end(),
                       [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; }));
}

// The body cut after every step bytes (0: whole), unused bytes given again with the next piece.
std::vector<Item> Scan(std::string_view aBody, std::string_view aBoundary, std::size_t aMaxHeader, std::size_t aStep)
{
    MultipartScanner scanner(aBoundary, aMaxHeader);
    std::vector<Item> items;
    std::string pending;
    std::size_t from = 0;
    while (from < aBody.size()) {
        const std::size_t n = aStep == 0 ? aBody.size() : std::min(aStep, aBody.size() - from);
        pending.append(aBody.substr(from, n));
        from += n;
        for (;;) {
            MultipartResult r;
            const auto* bytes = reinterpret_cast<const std::uint8_t*>(pending.data());
            const std::size_t used = scanner.Put({bytes, pending.size()}, r);
            Check(used <= pending.size());
            pending.erase(0, used);
            Check(scanner.Position() == from - pending.size());
            Check(scanner.HeaderText().size() <= aMaxHeader);
            if (r.Event == MultipartEvent::None && used == 0)
                break;
            if (r.Event != MultipartEvent::None)
                items.push_back({r.Event, r.FileName, r.DataStart, r.DataEnd});
        }
    }
    return items;
}

void CheckItems(const std::vector<Item>& aItems, std::string_view aBody, std::string_view aBoundary)
{
    const std::string delimiter = "\r\n--" + std::string(aBoundary);
    std::uint64_t lastEnd = 0;
    const Item* start = nullptr;
    for (std::size_t i = 0; i < aItems.size(); ++i) {
        const Item& it = aItems[i];
        if (it.Event == MultipartEvent::Closed)
            Check(i + 1 == aItems.size());
        if (it.Event == MultipartEvent::PartStart) {
            CheckName(it.FileName);
            start = &it;
        }
        if (it.Event != MultipartEvent::PartEnd)
            continue;
        Check(start && start->FileName == it.FileName);
        start = nullptr;
        Check(lastEnd <= it.DataStart && it.DataStart <= it.DataEnd && it.DataEnd <= aBody.size());
        const std::string_view after = aBody.substr(it.DataEnd);
        const bool delimited = after.starts_with(delimiter) ||
                               (it.DataStart == it.DataEnd && after.starts_with(std::string_view(delimiter).substr(2)));
        Check(delimited);
        lastEnd = it.DataEnd;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* aData, std::size_t aSize)
{
    if (aSize < 1)
        return 0;
    static const std::string_view kBoundaries[] = {"XyZ", "b", "----WebKitFormBoundary7MA4YWxkTrZu0gW", ""};
    const std::string_view boundary = kBoundaries[aData[0] & 3];
    const std::size_t maxHeader = (aData[0] & 4) ? kMaxPartHeaderSize : 48;
    const std::size_t step = 1 + ((aData[0] >> 3) & 31);
    const std::string_view body(reinterpret_cast<const char*>(aData + 1), aSize - 1);

    const auto whole = Scan(body, boundary, maxHeader, 0);
    CheckItems(whole, body, boundary);
    Check(Scan(body, boundary, maxHeader, step) == whole);
    Check(Scan(body, boundary, maxHeader, 1) == whole);
    CheckName(std::string(body.substr(0, 300)));
    return 0;
}

// libFuzzer target for the Hixie-76 frame reader. The first byte chooses the maximum frame size
// and how the rest is cut into chunks. Besides not crashing it checks that:
// - chunking never changes what is read (the same items as one whole Put);
// - a Put takes no more than it is given, and takes everything unless something completed;
// - a delivered text holds no 0xFF and stays within the maximum;
// - every delivered text written again as a frame reads back the same;
// - the lenient UTF-8 decoder always yields well-formed UTF-8;
// - a failed reader takes nothing more and reports its error again.
#include "qelWebSocket_Hixie76.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

namespace {

using qel::TqelHixie76Reader;
using qel::TqelHixie76ReadResult;

void Check(bool aCondition)
{
    if (!aCondition)
        std::abort();
}

struct Item {
    qel::TqelHixie76ReadEvent Event;
    std::vector<std::uint8_t> Payload;
    bool operator==(const Item&) const = default;
};

void CheckText(std::int64_t aMax, const std::vector<std::uint8_t>& aPayload)
{
    Check(static_cast<std::int64_t>(aPayload.size()) <= aMax);
    Check(std::find(aPayload.begin(), aPayload.end(), 0xFF) == aPayload.end());
    const std::string text = qel::DecodeUTF8Lenient(aPayload);
    Check(qel::IsWellFormedUTF8(qel::AsByteSpan(text)));

    const std::string_view raw(reinterpret_cast<const char*>(aPayload.data()), aPayload.size());
    const auto frame = qel::BuildHixie76Frame(raw, qel::kHixie76TextKind);
    TqelHixie76Reader again(aMax);
    TqelHixie76ReadResult back;
    Check(again.Put(frame, back) == frame.size());
    Check(back.Event == qel::hxText && back.Payload && *back.Payload == aPayload);
}

// Feeds the bytes in chunks cut by the step pattern and lists what completed.
std::vector<Item> ReadAll(std::int64_t aMax, std::span<const std::uint8_t> aBytes, std::uint8_t aStep)
{
    TqelHixie76Reader reader(aMax);
    std::vector<Item> items;
    std::size_t at = 0, round = 0;
    while (at < aBytes.size()) {
        std::size_t chunk = aStep == 0 ? aBytes.size() - at : 1 + (aStep * (++round + 3)) % 37;
        chunk = std::min(chunk, aBytes.size() - at);
        auto rest = aBytes.subspan(at, chunk);
        at += chunk;
        while (!rest.empty()) {
            TqelHixie76ReadResult r;
            const std::size_t used = reader.Put(rest, r);
            Check(used <= rest.size());
            Check(used == rest.size() || r.Event != qel::hxNone);
            rest = rest.subspan(used);
            if (r.Event == qel::hxNone)
                continue;
            if (r.Event == qel::hxText)
                CheckText(aMax, *r.Payload);
            else
                Check(r.Payload == nullptr);
            items.push_back({r.Event, r.Payload ? *r.Payload : std::vector<std::uint8_t>{}});
            if (r.Event == qel::hxError) {
                Check(reader.Failed() && r.Error == qel::kWSErrMessageTooBig);
                Check(reader.Put(rest, r) == 0 && r.Event == qel::hxError);
                return items;
            }
        }
    }
    return items;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* aData, std::size_t aSize)
{
    if (aSize < 1)
        return 0;
    // Small maxima reach the refusal; 0x80 keeps the default.
    const std::int64_t max = (aData[0] & 0x80) ? qel::kWSDefaultMaxMessageSize : (aData[0] & 0x0F) * 8;
    const std::uint8_t step = static_cast<std::uint8_t>((aData[0] >> 4) & 0x07);
    const std::span<const std::uint8_t> bytes(aData + 1, aSize - 1);

    const auto whole = ReadAll(max, bytes, 0);
    const auto chunked = ReadAll(max, bytes, static_cast<std::uint8_t>(step | 1));
    const auto byteByByte = ReadAll(max, bytes, 37);
    Check(whole == chunked);
    Check(whole == byteByByte);
    return 0;
}

// libFuzzer target for the HTTP/2 frame reader. The first byte picks the reading role (server or
// client) and how the rest, the byte stream, is cut into chunks. Besides not crashing it checks
// that:
// - chunking never changes what is read (the same frames and errors as one whole Put per call);
// - a Put takes no more than it is given, and all of it unless something completed; the reader
//   never holds more than one 16384-octet frame and its header; a failed reader takes nothing;
// - every accepted frame written again reads back the same (a CONTINUATION after a HEADERS that
//   opens its block);
// - header blocks (HEADERS or PUSH_PROMISE with their CONTINUATION frames) go through the HPACK
//   decoder fragment by fragment and, when they decode, through the header-list checks.
#include "qelHTTP2_Frame_Reader.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

namespace {

using namespace qel;

void Check(bool aCondition)
{
    if (!aCondition)
        std::abort();
}

struct Item {
    TqelHTTP2ReadEvent Event;
    TqelHTTP2AnyFrame Frame;
    TqelHTTP2Error Error;
    bool operator==(const Item&) const = default;
};

void SetLength(TqelHTTP2AnyFrame& aFrame, std::size_t aLength)
{
    std::visit([&](TqelHTTP2_Frame_Base& b) { b.FrameLength = static_cast<std::uint32_t>(aLength); }, aFrame);
}

void CheckWrittenAgain(const TqelHTTP2AnyFrame& aFrame)
{
    std::vector<std::uint8_t> wire;
    std::size_t opening = 0;
    if (const auto* c = std::get_if<TqelHTTP2_Frame_Continuation>(&aFrame)) {
        TqelHTTP2_Frame_Headers open;
        open.StreamIdentifier = c->StreamIdentifier;
        WriteFrame(open, wire);
        opening = wire.size();
    }
    WriteFrame(aFrame, wire);
    Check(wire.size() - opening <= kH2FrameHeaderSize + kH2MaxFrameSize);
    TqelHTTP2_FrameReader reader;
    std::span<const std::uint8_t> rest(wire);
    TqelHTTP2ReadResult r;
    if (opening > 0) {
        Check(reader.Put(rest, r) == opening && r.Event == h2rdFrame);
        rest = rest.subspan(opening);
    }
    Check(reader.Put(rest, r) == rest.size());
    Check(r.Event == h2rdFrame);
    TqelHTTP2AnyFrame expected = aFrame;
    SetLength(expected, rest.size() - kH2FrameHeaderSize);
    Check(r.Frame == expected);
}

// Header blocks as a connection gathers them, decoded fragment by fragment.
class BlockDecoder {
public:
    explicit BlockDecoder(Th2FrameRole aRole) : FRole(aRole) {}

    void Take(const TqelHTTP2AnyFrame& aFrame)
    {
        if (FFailed)
            return;
        if (const auto* h = std::get_if<TqelHTTP2_Frame_Headers>(&aFrame)) {
            Begin(h->HeaderBlockFragment, h->EndHeaders, true);
        } else if (const auto* p = std::get_if<TqelHTTP2_Frame_PushPromise>(&aFrame)) {
            Begin(p->HeaderBlockFragment, p->EndHeaders, false);
        } else if (const auto* c = std::get_if<TqelHTTP2_Frame_Continuation>(&aFrame)) {
            Fragment(c->PayLoad, c->EndHeaders);
        }
    }

private:
    void Begin(const std::vector<std::uint8_t>& aFragment, bool aEnd, bool aCheck)
    {
        FHeaders.clear();
        FCheck = aCheck;
        FHpack.BeginBlock();
        Fragment(aFragment, aEnd);
    }

    void Fragment(const std::vector<std::uint8_t>& aFragment, bool aEnd)
    {
        auto r = FHpack.DecodeFragment(aFragment, FHeaders);
        if (r.Status != hpdsFailed && aEnd)
            r = FHpack.EndBlock();
        if (r.Status == hpdsFailed) {
            Check(r.ToHTTP2Error().ErrorCode == h2erCOMPRESSION_ERROR);
            FFailed = true;
            return;
        }
        if (aEnd && r.Status == hpdsOK && FCheck) {
            const auto error = CheckHeaderList(FHeaders, FRole);
            Check(!error || (error->ErrorCode == h2erPROTOCOL_ERROR && !error->Message.empty()));
        }
    }

    Th2FrameRole FRole;
    TqelHTTP2_HPACK FHpack;
    TqelHTTP2HeaderList FHeaders;
    bool FCheck = false;
    bool FFailed = false;
};

std::vector<Item> ReadAll(Th2FrameRole aRole, std::span<const std::uint8_t> aBytes, std::uint8_t aStep, bool aCheck)
{
    TqelHTTP2_FrameReader reader(aRole);
    BlockDecoder blocks(aRole);
    std::vector<Item> items;
    std::size_t at = 0, round = 0;
    while (at < aBytes.size()) {
        std::size_t chunk = aStep == 0 ? aBytes.size() - at : 1 + (aStep * (++round + 3)) % 97;
        chunk = std::min(chunk, aBytes.size() - at);
        auto rest = aBytes.subspan(at, chunk);
        at += chunk;
        while (!rest.empty()) {
            TqelHTTP2ReadResult r;
            const std::size_t used = reader.Put(rest, r);
            Check(used <= rest.size());
            Check(used == rest.size() || r.Event != h2rdNone);
            Check(reader.BufferedSize() <= kH2FrameHeaderSize + kH2MaxFrameSize);
            rest = rest.subspan(used);
            if (r.Event == h2rdNone)
                continue;
            if (r.Event == h2rdFrame && aCheck) {
                CheckWrittenAgain(r.Frame);
                blocks.Take(r.Frame);
            }
            items.push_back({r.Event, r.Event == h2rdFrame ? r.Frame : TqelHTTP2AnyFrame{}, r.Error});
            if (reader.Failed()) {
                Check(r.Event == h2rdError && r.Error.ErrorResponse == h2errGO_AWAY && !r.Error.Message.empty());
                TqelHTTP2ReadResult again;
                Check(reader.Put(rest, again) == 0 && again.Event == h2rdError && again.Error == r.Error);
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
    const Th2FrameRole role = (aData[0] & 1) ? h2frClientRead : h2frServerRead;
    const auto step = static_cast<std::uint8_t>(aData[0] | 1);
    const std::span<const std::uint8_t> bytes(aData + 1, aSize - 1);
    const auto whole = ReadAll(role, bytes, 0, true);
    const auto chunked = ReadAll(role, bytes, step, false);
    Check(whole == chunked);
    return 0;
}

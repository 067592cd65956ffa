#include "qelWebSocket_Hixie76.h"

#include <algorithm>

namespace qel {

namespace {

constexpr std::uint8_t kFrameStart = 0x00;
constexpr std::uint8_t kFrameEnd = 0xFF;

// A larger text buffer is given back once delivered rather than kept for the next frame.
constexpr std::size_t kKeepCapacity = 256 * 1024;

} // namespace

// ---- Writer -------------------------------------------------------------------------------

std::vector<std::uint8_t> BuildHixie76Frame(std::string_view aText, std::int32_t aKind)
{
    std::vector<std::uint8_t> frame;
    if (aKind == kHixie76TextKind) {
        frame.reserve(aText.size() + 2);
        frame.push_back(kFrameStart);
        frame.insert(frame.end(), aText.begin(), aText.end());
        frame.push_back(kFrameEnd);
    } else if (aKind == kHixie76CloseKind) {
        frame = {kFrameEnd, kFrameStart};
    }
    return frame;
}

// ---- Reader -------------------------------------------------------------------------------

std::size_t TqelHixie76Reader::Put(std::span<const std::uint8_t> aBytes, TqelHixie76ReadResult& aResult)
{
    aResult = {};
    if (FFailed) {
        Fail(aResult);
        return 0;
    }
    ReleaseDelivered();
    std::size_t used = 0;
    while (used < aBytes.size() && aResult.Event == hxNone) {
        if (FState == hsInText)
            used += OnTextBytes(aBytes.subspan(used), aResult);
        else
            OnFramingByte(aBytes[used++], aResult);
    }
    return used;
}

void TqelHixie76Reader::OnFramingByte(std::uint8_t aByte, TqelHixie76ReadResult& aResult)
{
    if (FState == hsAfterFF) {
        // The byte after a 0xFF is taken whatever it is; only 0x00 makes it a close.
        FState = hsBetweenFrames;
        if (aByte == kFrameStart)
            aResult.Event = hxClose;
        return;
    }
    if (aByte == kFrameStart)
        FState = hsInText;
    else if (aByte == kFrameEnd)
        FState = hsAfterFF;
    // Any other byte between frames is skipped.
}

std::size_t TqelHixie76Reader::OnTextBytes(std::span<const std::uint8_t> aBytes, TqelHixie76ReadResult& aResult)
{
    const auto end = std::find(aBytes.begin(), aBytes.end(), kFrameEnd);
    const auto run = static_cast<std::size_t>(end - aBytes.begin());
    const auto max = static_cast<std::uint64_t>(std::max<std::int64_t>(0, FMaxMessageSize));
    // Refused as soon as the gathered bytes pass the bound, not when the frame ends.
    if (FStream.size() + run > max) {
        Fail(aResult);
        return run;
    }
    FStream.insert(FStream.end(), aBytes.begin(), end);
    if (end == aBytes.end())
        return run;
    FState = hsBetweenFrames;
    FDelivered = true;
    aResult.Event = hxText;
    aResult.Payload = &FStream;
    return run + 1;
}

void TqelHixie76Reader::Fail(TqelHixie76ReadResult& aResult)
{
    if (!FFailed)
        std::vector<std::uint8_t>().swap(FStream); // the refused frame is never delivered
    FFailed = true;
    aResult.Event = hxError;
    aResult.Error = kWSErrMessageTooBig;
}

void TqelHixie76Reader::ReleaseDelivered()
{
    if (!FDelivered)
        return;
    FDelivered = false;
    if (FStream.capacity() > kKeepCapacity)
        std::vector<std::uint8_t>().swap(FStream);
    else
        FStream.clear();
}

} // namespace qel

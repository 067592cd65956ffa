/*
 * Compresses and decompresses each data frame through one lazily created stream per direction, and
 * sets or reads RSV1 to mark compressed frames. Negotiation looks only for the extension's name. A
 * received frame that fails to decompress comes back as a status, while a failure on the outgoing
 * side reaches the caller as an exception.
 */
#include "qelWebSocket_Extension_DeflateFrame.h"

#include "platform/compress/CompressError.h"
#include "platform/core/TextMatch.h"

namespace qel {

using platform::compress::InflateStatus;

namespace {
// The peer never says which window it uses, so decompression allows the largest.
constexpr int kPeerWindowBits = 15;
constexpr int kDefaultLevel = -1;
constexpr int kMemLevel = 1;
} // namespace

TqelWSExtension_DeflateFrame::TqelWSExtension_DeflateFrame()
{
    FHeaderExtension = kDeflateFrameName;
}

std::string TqelWSExtension_DeflateFrame::GetName() const
{
    return std::string(kDeflateFrameName);
}

bool TqelWSExtension_DeflateFrame::DecodeExtension(const std::string& aExtension)
{
    return platform::core::ContainsText(aExtension, kDeflateFrameName); // parameters are ignored
}

void TqelWSExtension_DeflateFrame::DecodeHeader(std::uint8_t aByte)
{
    // While the extension is inactive, the flag keeps its previous value.
    if (Active())
        FMessageCompressed = (aByte & kRSV1) != 0;
}

void TqelWSExtension_DeflateFrame::EncodeHeader(std::uint8_t& aByte)
{
    if (Active())
        aByte |= kRSV1;
}

InflateStatus TqelWSExtension_DeflateFrame::DeflateFrame(std::span<const std::uint8_t> aFrame,
                                                         std::vector<std::uint8_t>& aOut, std::size_t aLimit)
{
    try {
        if (!FDefStream)
            FDefStream = std::make_unique<platform::compress::MessageInflater>(kPeerWindowBits, true);
        // Each frame is a complete unit here, so the end flag is always true; keeping the inflater
        // lets a later frame refer back to earlier ones.
        return FDefStream->Decompress(aFrame, true, aOut, aLimit).Status;
    } catch (const platform::compress::CompressError&) {
        return InflateStatus::Corrupt;
    }
}

void TqelWSExtension_DeflateFrame::InflateFrame(std::span<const std::uint8_t> aFrame, std::vector<std::uint8_t>& aOut)
{
    // FWindowBits is read only when the first frame is compressed; a later change does not reach
    // the existing compressor.
    if (!FInfStream)
        FInfStream = std::make_unique<platform::compress::MessageDeflater>(
            platform::compress::DeflateSettings{kDefaultLevel, FWindowBits, kMemLevel}, true);
    FInfStream->Compress(aFrame, true, aOut);
}

void TqelWSExtension_DeflateFrame::ReleaseIdle(std::chrono::steady_clock::time_point aUnusedSince)
{
    ReleaseIfUnused(FInfStream, aUnusedSince);
    ReleaseIfUnused(FDefStream, aUnusedSince);
}

void TqelWSExtension_DeflateFrame::Assign(const TqelWSExtension_DeflateFrame& aSource)
{
    SetMode(aSource.Mode());
    TqelWSExtension_Base::Assign(aSource);
    FWindowBits = aSource.FWindowBits;
}

} // namespace qel

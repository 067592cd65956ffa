/*
 * Combines permessage-deflate and deflate-frame behind one interface for negotiation, header bits
 * and payloads. Settings are copied from the server's instance, DecodeExtensions activates what
 * the client offered, and WriteHeader then reports it. Outgoing payloads pass through message
 * compression first and frame compression second; incoming ones take the opposite path. With
 * neither extension active, payloads are copied unchanged.
 */
#include "qelWebSocket_Extensions.h"

#include "qelBase_Classes.h"

#include "platform/core/TextMatch.h"

namespace qel {

using platform::compress::InflateStatus;

namespace {

TqelWSDecodeResult ToDecodeResult(InflateStatus aStatus)
{
    // StreamEnd counts as success because a peer may close its deflate stream within valid data.
    // Corrupt leaves the switch and shares the failure result with any value not listed.
    switch (aStatus) {
    case InflateStatus::Done:
    case InflateStatus::StreamEnd: return dcDone;
    case InflateStatus::TooBig: return dcTooBig;
    case InflateStatus::Corrupt: break;
    }
    return dcFailed;
}

} // namespace

void TqelWSExtensions::SetMode(TwsApplicationMode aValue)
{
    FMode = aValue;
    FDeflateFrame.SetMode(aValue);
    FPerMessage_Deflate.SetMode(aValue);
}

void TqelWSExtensions::Assign(const TqelWSExtensions& aSource)
{
    SetMode(aSource.FMode);
    FDeflateFrame.Assign(aSource.FDeflateFrame);
    FPerMessage_Deflate.Assign(aSource.FPerMessage_Deflate);
}

void TqelWSExtensions::DecodeExtensions(const std::string& aExtensions)
{
    // With both enabled, an offer listing x-webkit-deflate-frame before permessage-deflate
    // activates both, so frames are compressed twice. In the reverse order the first entry takes
    // permessage-deflate and deflate-frame is never tried.
    for (const auto& entry : platform::core::SplitStrict(aExtensions)) {
        if (FPerMessage_Deflate.Enabled() && !FPerMessage_Deflate.Active())
            FPerMessage_Deflate.SetActive(FPerMessage_Deflate.DecodeExtension(entry));
        // deflate-frame follows the entries until permessage-deflate is taken.
        if (FDeflateFrame.Enabled() && !FPerMessage_Deflate.Active())
            FDeflateFrame.SetActive(FDeflateFrame.DecodeExtension(entry));
    }
    FExtensionNegotiated = Compression();
}

void TqelWSExtensions::WriteHeader(std::vector<std::string>& aHeader) const
{
    const TqelWSExtension_Base* extensions[] = {&FPerMessage_Deflate, &FDeflateFrame};
    for (const auto* e : extensions) {
        // A client writes its offer before anything is negotiated, so it goes by Enabled; a server
        // may answer only with what became Active.
        if (FMode == appClient && e->Enabled())
            aHeader.push_back(std::string(kExtensionsHeaderPrefix) + e->GetName());
        else if (FMode != appClient && e->Active())
            aHeader.push_back(e->GetHeaderExtension());
    }
}

std::vector<std::string> TqelWSExtensions::GetList() const
{
    std::vector<std::string> names;
    if (FPerMessage_Deflate.Active())
        names.emplace_back(kPerMessageDeflateName);
    if (FDeflateFrame.Active())
        names.emplace_back(kDeflateFrameName);
    return names;
}

void TqelWSExtensions::DecodeHeader(std::uint8_t aByte)
{
    FPerMessage_Deflate.DecodeHeader(aByte);
    FDeflateFrame.DecodeHeader(aByte);
}

TqelWSDecodeResult TqelWSExtensions::ReadStream(std::span<const std::uint8_t> aPayload, bool aFrameRSV1, bool aFinal,
                                                std::vector<std::uint8_t>& aOut, std::size_t aLimit)
{
    // Deflate-frame is decided by this frame's own RSV1, whereas permessage-deflate uses the flag
    // that DecodeHeader stored for the whole message, because its later frames do not carry the
    // bit.
    const bool perFrame = FDeflateFrame.Active() && aFrameRSV1;
    const bool perMessage = FPerMessage_Deflate.Active() && FPerMessage_Deflate.MessageCompressed();
    if (!perMessage) {
        if (perFrame)
            return ToDecodeResult(FDeflateFrame.DeflateFrame(aPayload, aOut, aLimit));
        // What aOut already holds counts towards the limit: with 900 bytes present and a limit of
        // 1000, a payload of 101 is refused before anything is appended.
        if (aOut.size() + aPayload.size() > aLimit)
            return dcTooBig;
        aOut.insert(aOut.end(), aPayload.begin(), aPayload.end());
        return dcDone;
    }
    std::vector<std::uint8_t> inner;
    if (perFrame) {
        // The inner form is held to the same limit: nesting must not multiply a bomb.
        if (const auto r = ToDecodeResult(FDeflateFrame.DeflateFrame(aPayload, inner, aLimit)); r != dcDone)
            return r;
        // The span now points into inner, which therefore has to outlive the second decompression
        // below.
        aPayload = inner;
    }
    return ToDecodeResult(FPerMessage_Deflate.DeflateFrame(aPayload, aFinal, aOut, aLimit));
}

void TqelWSExtensions::EncodeHeader(std::uint8_t& aByte, bool aFirstFrame)
{
    // On later frames of a message, RSV1 can come only from deflate-frame.
    if (aFirstFrame)
        FPerMessage_Deflate.EncodeHeader(aByte);
    FDeflateFrame.EncodeHeader(aByte);
}

void TqelWSExtensions::WriteStream(std::span<const std::uint8_t> aPayload, bool aFinalFrame,
                                   std::vector<std::uint8_t>& aOut)
{
    try {
        const bool perMessage = FPerMessage_Deflate.Active();
        const bool perFrame = FDeflateFrame.Active();
        if (perMessage && perFrame) {
            // The message's compressed output becomes the input of the frame compressor, so
            // aFinalFrame matters only to the first step.
            std::vector<std::uint8_t> inner;
            FPerMessage_Deflate.InflateFrame(aPayload, aFinalFrame, inner);
            FDeflateFrame.InflateFrame(inner, aOut);
        } else if (perMessage) {
            FPerMessage_Deflate.InflateFrame(aPayload, aFinalFrame, aOut);
        } else if (perFrame) {
            FDeflateFrame.InflateFrame(aPayload, aOut);
        } else {
            aOut.assign(aPayload.begin(), aPayload.end());
        }
    } catch (const std::exception&) {
        // Whatever the compressors throw, including the error for a missing mode, leaves here as a
        // single exception type with a fixed text.
        throw TqelWSException(std::string(kWSErrInflatingFrame));
    }
}

void TqelWSExtensions::ReleaseIdle(std::chrono::steady_clock::time_point aUnusedSince)
{
    // Each extension checks its two directions separately, so a connection that only receives can
    // free its compressor while its decompressor stays allocated.
    FPerMessage_Deflate.ReleaseIdle(aUnusedSince);
    FDeflateFrame.ReleaseIdle(aUnusedSince);
}

} // namespace qel

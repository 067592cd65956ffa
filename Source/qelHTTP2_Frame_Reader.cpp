/*
 * Cuts an HTTP/2 byte stream into frames for a caller that feeds it pieces of any size. Put
 * collects the fixed-size header, has OnHeader check it, collects the payload and lets ReadFrame
 * turn both into a typed frame. The header checks share the last stream received, the closed
 * stream and the open header block, so their order matters and each header must pass through them
 * once. An error that asks for GOAWAY is stored by Fail and repeated by later calls.
 */
#include "qelHTTP2_Frame_Reader.h"

#include <algorithm>
#include <string>

namespace qel {

namespace {

TqelHTTP2Error ProtocolError(std::string_view aMessage)
{
    return MakeHTTP2Error(h2erPROTOCOL_ERROR, aMessage);
}

bool CarriesHeaderBlock(Th2FrameType aType)
{
    return aType == h2ftHEADERS || aType == h2ftPUSH_PROMISE || aType == h2ftCONTINUATION;
}

// Which stream identifiers a type may not carry, and the text for each.
struct StreamRule {
    std::string_view Zero;    // text when the identifier is 0 and must not be
    std::string_view NonZero; // text when it is above 0 and must not be
    std::string_view Closed;  // text when it names the closed stream
};

// An empty text means the type has no such rule. DATA, for example, is refused on stream 0 and on
// the closed stream, while PING is refused on anything but 0. WINDOW_UPDATE carries no rule here
// because both 0 and a stream are valid for it.
StreamRule StreamRuleOf(Th2FrameType aType)
{
    switch (aType) {
    case h2ftDATA: return {kH2ErrDataStreamZero, {}, kH2ErrDataStreamClosed};
    case h2ftHEADERS: return {kH2ErrHeadersStreamZero, {}, kH2ErrHeadersStreamClosed};
    case h2ftPRIORITY: return {kH2ErrPriorityStreamZero, {}, {}};
    case h2ftRST_STREAM: return {kH2ErrRSTStreamStreamZero, {}, {}};
    case h2ftSETTINGS: return {{}, kH2ErrSettingsStream, {}};
    case h2ftPUSH_PROMISE: return {kH2ErrPushPromiseStreamZero, {}, {}};
    case h2ftPING: return {{}, kH2ErrPingStream, {}};
    case h2ftGOAWAY: return {{}, kH2ErrGoAwayStream, {}};
    case h2ftCONTINUATION: return {kH2ErrContinuationStreamZero, {}, {}};
    case h2ftWINDOW_UPDATE:
    case h2ftUNKNOWN: break;
    }
    return {};
}

} // namespace

// Returns aUsed unchanged, so Put can report an error and the octets taken in one statement. Only
// a GOAWAY error is kept in FError; after any other the reader stays usable.
std::size_t TqelHTTP2_FrameReader::Fail(TqelHTTP2ReadResult& aResult, TqelHTTP2Error&& aError, std::size_t aUsed)
{
    aResult.Event = h2rdError;
    aResult.Error = std::move(aError);
    if (aResult.Error.ErrorResponse == h2errGO_AWAY) {
        FFailed = true;
        FError = aResult.Error;
    }
    return aUsed;
}

// Step 6: the order of stream identifiers. A server refuses a new HEADERS below the last one
// (RFC 7540 section 5.1.1: new streams only grow); DATA and CONTINUATION of an earlier stream may
// come between later streams' frames.
std::optional<TqelHTTP2Error> TqelHTTP2_FrameReader::CheckOrder()
{
    const Th2FrameType type = FHeader.FrameType();
    const std::uint32_t id = FHeader.StreamIdentifier;
    if (FFrameRole == h2frServerRead && type == h2ftHEADERS) {
        // An equal identifier passes, since a stream may carry a second HEADERS. After 5, a
        // HEADERS on 3 is refused, while 5 and 7 are accepted.
        if (id < FLastStreamIdentifierRecv)
            return ProtocolError(kH2ErrStreamLowerThanLast);
        FLastStreamIdentifierRecv = id;
    } else if (FFrameRole == h2frClientRead && (type == h2ftDATA || CarriesHeaderBlock(type))) {
        // Applies only until a nonzero identifier has been recorded; after that a client accepts
        // identifiers in any order here.
        if (FLastStreamIdentifierRecv == 0 && id > 100)
            return ProtocolError(kH2ErrStreamUnexpected);
        FLastStreamIdentifierRecv = id;
    }
    return std::nullopt;
}

std::optional<TqelHTTP2Error> TqelHTTP2_FrameReader::CheckStreamIdentifier() const
{
    const StreamRule rule = StreamRuleOf(FHeader.FrameType());
    const std::uint32_t id = FHeader.StreamIdentifier;
    if (id == 0 && !rule.Zero.empty())
        return ProtocolError(rule.Zero);
    if (id > 0 && !rule.NonZero.empty())
        return ProtocolError(rule.NonZero);
    // FClosedStream is 0 when no stream is closed, and the id > 0 test keeps stream 0 from
    // matching that.
    if (id > 0 && id == FClosedStream && !rule.Closed.empty())
        return ProtocolError(rule.Closed);
    return std::nullopt;
}

// A header block, once open, is followed only by CONTINUATION frames of its own stream
// (RFC 7540 section 6.10), so that no other block is decoded in the middle of it.
std::optional<TqelHTTP2Error> TqelHTTP2_FrameReader::CheckHeaderBlockSequence()
{
    const Th2FrameType type = FHeader.FrameType();
    if (FHeaderBlockOpen && type != h2ftCONTINUATION)
        return ProtocolError(kH2ErrExpectedContinuation);
    if (FHeaderBlockOpen && FHeader.StreamIdentifier != FHeaderBlockStream)
        return ProtocolError(kH2ErrContinuationOtherStream);
    if (!FHeaderBlockOpen && type == h2ftCONTINUATION)
        return ProtocolError(kH2ErrContinuationWithoutBlock);
    // Frames that carry no header block count as ended, so their flag bits are not read as
    // END_HEADERS.
    const bool endHeaders = !CarriesHeaderBlock(type) || (FHeader.Flags & kH2FlagEndHeaders);
    // Updated after the three refusals, so a frame refused here leaves the sequence state as it
    // was. HEADERS on 3 without END_HEADERS opens the block, CONTINUATION on 3 without the flag
    // keeps it open, and one with the flag closes it.
    FLastFrame = {type, FHeader.StreamIdentifier, endHeaders};
    FHeaderBlockOpen = !endHeaders;
    FHeaderBlockStream = FHeader.StreamIdentifier;
    return std::nullopt;
}

std::optional<TqelHTTP2Error> TqelHTTP2_FrameReader::OnHeader()
{
    const Th2FrameType type = FHeader.FrameType();
    // Tested first to give this case its own text; CheckHeaderBlockSequence would also refuse it,
    // but as a missing CONTINUATION.
    if (type == h2ftUNKNOWN && FHeaderBlockOpen)
        return ProtocolError(kH2ErrUnknownInHeaderBlock);
    // Refused before any payload octet is taken.
    if (FHeader.Length > FMaxFrameSize)
        return MakeHTTP2Error(h2erFRAME_SIZE_ERROR, std::string(kH2ErrFrameTooLarge) + std::to_string(FMaxFrameSize));
    if (type == h2ftPING && FHeader.Length != 8)
        return MakeHTTP2Error(h2erFRAME_SIZE_ERROR, kH2ErrPingSize);
    if (auto error = CheckOrder())
        return error;
    if (auto error = CheckStreamIdentifier())
        return error;
    if (auto error = CheckHeaderBlockSequence())
        return error;
    return CheckPayloadLength(FHeader);
}

std::size_t TqelHTTP2_FrameReader::Put(std::span<const std::uint8_t> aBytes, TqelHTTP2ReadResult& aResult)
{
    aResult.Event = h2rdNone;
    // Takes nothing, since after a connection error the position in the stream no longer means
    // anything.
    if (FFailed) {
        aResult.Event = h2rdError;
        aResult.Error = FError;
        return 0;
    }
    std::size_t used = 0;
    for (;;) {
        if (FReadState == h2rsHeader || FReadState == h2rsHeaderWait) {
            // Takes what the header still lacks or what is left, whichever is less. With 4 of the
            // 9 octets held and 20 given it takes 5, and the other 15 go to the payload step
            // below.
            const std::size_t take = std::min(kH2FrameHeaderSize - FHeaderFill, aBytes.size() - used);
            std::copy_n(aBytes.begin() + static_cast<std::ptrdiff_t>(used), take, FHeaderBytes.begin() + FHeaderFill);
            FHeaderFill += take;
            used += take;
            if (FHeaderFill < kH2FrameHeaderSize) {
                FReadState = FHeaderFill == 0 ? h2rsHeader : h2rsHeaderWait;
                return used;
            }
            // Reset before the checks so that the next header starts filling at the front whatever
            // they return.
            FHeaderFill = 0;
            FHeader = ReadFrameHeader(FHeaderBytes);
            if (auto error = OnHeader())
                return Fail(aResult, std::move(*error), used);
            FRemaining = FHeader.Length;
            // Also gives the vector a known state when an earlier ReadFrame failed after the
            // payload had been moved out.
            FPayload.clear();
            if (FHeader.FrameType() != h2ftUNKNOWN)
                FPayload.reserve(FHeader.Length); // at most one frame, checked above
            FReadState = h2rsPayload;
        }
        // For an empty payload this is 0, and the frame completes at once without waiting for more
        // bytes.
        const std::size_t take = std::min<std::size_t>(FRemaining, aBytes.size() - used);
        // An unknown type is counted through FRemaining but not stored, so its length costs no
        // memory.
        if (FHeader.FrameType() != h2ftUNKNOWN)
            FPayload.insert(FPayload.end(), aBytes.begin() + static_cast<std::ptrdiff_t>(used),
                            aBytes.begin() + static_cast<std::ptrdiff_t>(used + take));
        FRemaining -= static_cast<std::uint32_t>(take);
        used += take;
        if (FRemaining > 0) {
            FReadState = h2rsPayloadWait;
            return used;
        }
        // Set before ReadFrame, so that after a stream error the next call starts at the following
        // frame's header.
        FReadState = h2rsHeader;
        if (FHeader.FrameType() == h2ftUNKNOWN)
            continue; // dropped whole
        if (auto error = ReadFrame(FHeader, std::move(FPayload), aResult.Frame))
            return Fail(aResult, std::move(*error), used);
        // The vector was moved from; assigning an empty one keeps BufferedSize correct between
        // frames.
        FPayload = {};
        // Stops after one frame even if bytes remain, because aResult holds a single frame; the
        // caller passes the rest again.
        aResult.Event = h2rdFrame;
        return used;
    }
}

} // namespace qel

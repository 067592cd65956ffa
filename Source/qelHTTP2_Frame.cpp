/*
 * Translates between HTTP/2 frames as octets and the typed frame records. On the way in, ReadFrame
 * checks the length from the header alone, creates the record for the type with NewFrame, then
 * lets that type's reader check and fill it; the readers index the payload on the strength of
 * those earlier checks. On the way out, the WriteFrame overloads append to the caller's buffer and
 * split long payloads, header blocks through WriteHeaderBlock and WriteFrames, DATA through
 * WriteDataFrames, which also respects a window. Header lists must pass through EncodeHeaders
 * before their frame is written, because the writers send only HeaderBlockFragment.
 */
#include "qelHTTP2_Frame.h"

#include "platform/core/Stream.h"

#include <algorithm>
#include <limits>

namespace qel {

namespace {

// Reads four octets in network order. There is no bounds check: the caller must know that aAt + 4
// octets exist. The casts come before the shifts because an octet of 0x80 or more shifted by 24
// would not fit a signed int.
std::uint32_t ReadUInt32(std::span<const std::uint8_t> aBytes, std::size_t aAt)
{
    return (std::uint32_t(aBytes[aAt]) << 24) | (std::uint32_t(aBytes[aAt + 1]) << 16) |
           (std::uint32_t(aBytes[aAt + 2]) << 8) | aBytes[aAt + 3];
}

void AppendUInt32(std::vector<std::uint8_t>& aOut, std::uint32_t aValue)
{
    aOut.insert(aOut.end(), {static_cast<std::uint8_t>(aValue >> 24), static_cast<std::uint8_t>(aValue >> 16),
                             static_cast<std::uint8_t>(aValue >> 8), static_cast<std::uint8_t>(aValue)});
}

void AppendBytes(std::vector<std::uint8_t>& aOut, std::span<const std::uint8_t> aBytes)
{
    aOut.insert(aOut.end(), aBytes.begin(), aBytes.end());
}

TqelHTTP2Error FrameSizeError(std::string_view aMessage, std::uint32_t aStreamIdentifier = 0)
{
    return MakeHTTP2Error(h2erFRAME_SIZE_ERROR, aMessage, h2errGO_AWAY, aStreamIdentifier);
}

// The body between the pad-length octet and the padding (RFC 7540 section 6.1); aFixed octets
// of fields must fit in front of the padding as well.
std::optional<TqelHTTP2Error> Unpad(std::span<const std::uint8_t>& aBody, bool aPadded, std::uint8_t& aPadLength,
                                    std::size_t aFixed)
{
    // Set before the checks, so an unpadded frame reports 0 whatever the record held.
    aPadLength = 0;
    if (!aPadded)
        return aBody.size() < aFixed ? std::optional(FrameSizeError(kH2ErrFrameSize)) : std::nullopt;
    // The empty test has to come first, since aBody[0] is the pad length. With the body 02 a b c
    // 00 00 and no fixed fields, 1 + 0 + 2 <= 6 passes and the span shrinks to a b c; with five
    // fixed octets, 1 + 5 + 2 > 6 is refused. Passing this test is what keeps the subtraction
    // below from wrapping.
    if (aBody.empty() || std::size_t(1) + aFixed + aBody[0] > aBody.size())
        return MakeHTTP2Error(h2erPROTOCOL_ERROR, kH2ErrPadding);
    aPadLength = aBody[0];
    // Only the view moves; the payload's octets stay where they are, so the caller must keep them
    // alive while it uses aBody.
    aBody = aBody.subspan(1, aBody.size() - 1 - aPadLength);
    return std::nullopt;
}

// ---- Payloads per type ----

std::optional<TqelHTTP2Error> ReadData(std::uint8_t aFlags, std::vector<std::uint8_t>&& aPayload,
                                       TqelHTTP2_Frame_Data& aFrame)
{
    aFrame.EndStream = aFlags & kH2FlagEndStream;
    aFrame.Padded = aFlags & kH2FlagPadded;
    std::span<const std::uint8_t> body(aPayload);
    if (auto error = Unpad(body, aFrame.Padded, aFrame.PadLength, 0))
        return error;
    // With padding, the data is a slice of the payload and must be copied out. Without it the
    // whole buffer is the data and can be moved; body is not used after that.
    if (aFrame.Padded)
        aFrame.Data.assign(body.begin(), body.end());
    else
        aFrame.Data = std::move(aPayload);
    return std::nullopt;
}

std::optional<TqelHTTP2Error> ReadHeaders(std::uint8_t aFlags, std::span<const std::uint8_t> aPayload,
                                          TqelHTTP2_Frame_Headers& aFrame)
{
    aFrame.EndStream = aFlags & kH2FlagEndStream;
    aFrame.EndHeaders = aFlags & kH2FlagEndHeaders;
    aFrame.Padded = aFlags & kH2FlagPadded;
    aFrame.Priority = aFlags & kH2FlagPriority;
    std::span<const std::uint8_t> body = aPayload;
    // The five octets are the dependency and the weight. Having Unpad reserve them is what makes
    // the reads at offsets 0 to 4 below stay inside the body.
    if (auto error = Unpad(body, aFrame.Padded, aFrame.PadLength, aFrame.Priority ? 5 : 0))
        return error;
    if (aFrame.Priority) {
        // The top bit is the exclusive flag and the other 31 are the stream: 0x80000003 means
        // exclusive dependency on stream 3.
        const std::uint32_t dependency = ReadUInt32(body, 0);
        aFrame.Exclusive = dependency >> 31;
        aFrame.StreamDependency = dependency & kH2StreamIdentifierMask;
        aFrame.Weight = body[4];
        body = body.subspan(5);
        // Depends on NewFrame having copied the stream identifier into the record beforehand.
        if (aFrame.StreamDependency == aFrame.StreamIdentifier)
            return MakeHTTP2Error(h2erPROTOCOL_ERROR, kH2ErrSelfDependency);
    }
    // What is left is still HPACK-encoded and may be only the first part of a block, so Headers
    // stays empty here.
    aFrame.HeaderBlockFragment.assign(body.begin(), body.end());
    return std::nullopt;
}

std::optional<TqelHTTP2Error> ReadPriority(std::span<const std::uint8_t> aPayload, TqelHTTP2_Frame_Priority& aFrame)
{
    // No size check here: CheckPayloadLength has already refused a PRIORITY payload that is not
    // exactly five octets.
    const std::uint32_t dependency = ReadUInt32(aPayload, 0);
    aFrame.Exclusive = dependency >> 31;
    aFrame.StreamDependency = dependency & kH2StreamIdentifierMask;
    aFrame.Weight = aPayload[4];
    // RFC 7540 section 5.3.1: a stream error, so the connection goes on.
    if (aFrame.StreamDependency == aFrame.StreamIdentifier)
        return MakeHTTP2Error(h2erPROTOCOL_ERROR, kH2ErrSelfDependency, h2errRST_STREAM, aFrame.StreamIdentifier);
    return std::nullopt;
}

// Applies one setting to the record. Identifiers that do not occur leave their field at the
// default of the fresh record, so the result does not show whether a value was sent or assumed. If
// an identifier occurs twice, the later entry wins.
std::optional<TqelHTTP2Error> ReadSettingsEntry(std::uint16_t aIdentifier, std::uint32_t aValue,
                                                TqelHTTP2_Frame_Settings& aFrame)
{
    switch (aIdentifier) {
    case 1: aFrame.HeaderTableSize = aValue; break;
    case 2:
        // Without this check a value such as 2 would be taken silently as false by the comparison
        // below.
        if (aValue > 1)
            return MakeHTTP2Error(h2erPROTOCOL_ERROR, kH2ErrEnablePush);
        aFrame.EnablePush = aValue == 1;
        break;
    case 3: aFrame.MaxConcurrentStreams = aValue; break;
    case 4:
        // The limit is 2^31 - 1, the largest flow-control window HTTP/2 allows.
        if (aValue > 2147483647)
            return MakeHTTP2Error(h2erFLOW_CONTROL_ERROR, kH2ErrInitialWindowSize);
        aFrame.InitialWindowSize = aValue;
        break;
    case 5:
        // The range runs from 2^14 to 2^24 - 1, the largest length the 24-bit field of a frame
        // header can express.
        if (aValue < 16384 || aValue > 16777215)
            return MakeHTTP2Error(h2erFLOW_CONTROL_ERROR, kH2ErrMaxFrameSize);
        aFrame.MaxFrameSize = aValue;
        break;
    case 6: aFrame.MaxHeaderListSize = aValue; break;
    case 8:
        if (aValue <= 1)
            aFrame.EnableConnectProtocol = aValue == 1;
        break;
    default: break; // unknown identifiers are skipped (RFC 7540 section 6.5.2)
    }
    return std::nullopt;
}

std::optional<TqelHTTP2Error> ReadSettings(std::uint8_t aFlags, std::span<const std::uint8_t> aPayload,
                                           TqelHTTP2_Frame_Settings& aFrame)
{
    aFrame.ACK = aFlags & kH2FlagAck;
    // An entry is a 16-bit identifier and a 32-bit value, six octets together. The length was
    // checked to be a multiple of six, so no remainder is left over. An ACK has an empty payload
    // and skips the loop. Entries before a faulty one have already been stored when the error
    // returns.
    for (std::size_t at = 0; at + 6 <= aPayload.size(); at += 6) {
        const auto identifier = static_cast<std::uint16_t>((aPayload[at] << 8) | aPayload[at + 1]);
        if (auto error = ReadSettingsEntry(identifier, ReadUInt32(aPayload, at + 2), aFrame))
            return error;
    }
    return std::nullopt;
}

std::optional<TqelHTTP2Error> ReadPushPromise(std::uint8_t aFlags, std::span<const std::uint8_t> aPayload,
                                              TqelHTTP2_Frame_PushPromise& aFrame)
{
    aFrame.EndHeaders = aFlags & kH2FlagEndHeaders;
    aFrame.Padded = aFlags & kH2FlagPadded;
    std::span<const std::uint8_t> body = aPayload;
    // Reserves the four octets of the promised stream identifier, which sit between the pad length
    // and the header block.
    if (auto error = Unpad(body, aFrame.Padded, aFrame.PadLength, 4))
        return error;
    aFrame.PromisedStreamid = ReadUInt32(body, 0) & kH2StreamIdentifierMask;
    body = body.subspan(4);
    aFrame.HeaderBlockFragment.assign(body.begin(), body.end());
    return std::nullopt;
}

// Needs at least eight octets, which CheckPayloadLength guarantees; exactly eight leaves the debug
// data empty.
void ReadGoAway(std::span<const std::uint8_t> aPayload, TqelHTTP2_Frame_GoAway& aFrame)
{
    aFrame.LastStreamid = ReadUInt32(aPayload, 0) & kH2StreamIdentifierMask;
    aFrame.ErrorCode = ReadUInt32(aPayload, 4);
    aFrame.AdditionalDebugData.assign(aPayload.begin() + 8, aPayload.end());
}

std::optional<TqelHTTP2Error> ReadWindowUpdate(std::span<const std::uint8_t> aPayload,
                                               TqelHTTP2_Frame_WindowUpdate& aFrame)
{
    aFrame.WindowSizeIncrement = static_cast<std::int32_t>(ReadUInt32(aPayload, 0));
    if (aFrame.WindowSizeIncrement <= 0)
        return MakeHTTP2Error(h2erPROTOCOL_ERROR, kH2ErrWindowUpdateIncrement);
    return std::nullopt;
}

// The frame record of a type, its stream and length set.
TqelHTTP2AnyFrame NewFrame(const TqelHTTP2FrameHeader& aHeader)
{
    TqelHTTP2AnyFrame frame;
    // The variant starts out as its first alternative, DATA, so an unknown type would come out as
    // a DATA record. ReadFrame returns before calling this for such a type.
    switch (aHeader.FrameType()) {
    case h2ftDATA: frame.emplace<TqelHTTP2_Frame_Data>(); break;
    case h2ftHEADERS: frame.emplace<TqelHTTP2_Frame_Headers>(); break;
    case h2ftPRIORITY: frame.emplace<TqelHTTP2_Frame_Priority>(); break;
    case h2ftRST_STREAM: frame.emplace<TqelHTTP2_Frame_RSTStream>(); break;
    case h2ftSETTINGS: frame.emplace<TqelHTTP2_Frame_Settings>(); break;
    case h2ftPUSH_PROMISE: frame.emplace<TqelHTTP2_Frame_PushPromise>(); break;
    case h2ftPING: frame.emplace<TqelHTTP2_Frame_Ping>(); break;
    case h2ftGOAWAY: frame.emplace<TqelHTTP2_Frame_GoAway>(); break;
    case h2ftWINDOW_UPDATE: frame.emplace<TqelHTTP2_Frame_WindowUpdate>(); break;
    case h2ftCONTINUATION: frame.emplace<TqelHTTP2_Frame_Continuation>(); break;
    case h2ftUNKNOWN: break;
    }
    // Works for each alternative because they all derive from the base. FrameLength keeps the
    // whole payload length with pad length octet and padding, which can no longer be seen from
    // Data but does count for flow control.
    std::visit(
        [&](TqelHTTP2_Frame_Base& base) {
            base.StreamIdentifier = aHeader.StreamIdentifier;
            base.FrameLength = aHeader.Length;
        },
        frame);
    return frame;
}

// ---- Writing helpers ----

// A header block after the frame's own fields (aPrefix), with padding on the first frame; what
// does not fit continues in CONTINUATION frames.
void WriteHeaderBlock(std::vector<std::uint8_t>& aOut, Th2FrameType aFrameType, std::uint8_t aFlags,
                      std::uint32_t aStreamIdentifier, std::span<const std::uint8_t> aPrefix,
                      std::span<const std::uint8_t> aBlock, std::size_t aPadding, bool aEndHeaders)
{
    // The prefix and the padding take room from the first frame. A padded HEADERS frame with
    // priority has a six-octet prefix; with ten octets of padding, 16384 - 6 - 10 = 16368 octets
    // of the block fit. The prefix is at most six octets and the padding at most 255, so the
    // subtraction cannot wrap.
    const std::size_t first = std::min(aBlock.size(), kH2MaxFrameSize - aPrefix.size() - aPadding);
    const bool continues = first < aBlock.size();
    // END_HEADERS may stand only on the frame that finishes the block, so it is held back here
    // when CONTINUATION frames follow.
    const auto flags = static_cast<std::uint8_t>(aFlags | (aEndHeaders && !continues ? kH2FlagEndHeaders : 0));
    AppendFrameHeader(aOut, static_cast<std::uint32_t>(aPrefix.size() + first + aPadding), aFrameType, flags,
                      aStreamIdentifier);
    AppendBytes(aOut, aPrefix);
    AppendBytes(aOut, aBlock.first(first));
    // These are only the trailing zeros; the pad length octet is already part of aPrefix.
    aOut.insert(aOut.end(), aPadding, 0);
    if (!continues)
        return;
    std::size_t offset = first;
    const std::uint8_t last = aEndHeaders ? kH2FlagEndHeaders : 0;
    // A limit of 0 makes each call write one frame and advance offset. A block of 20000 octets
    // without prefix or padding leaves 3616 after the first frame, so one call writes them with
    // END_HEADERS and returns 0. The frames must stay adjacent in aOut, since HTTP/2 allows no
    // other frame between the parts of a header block.
    while (WriteFrames(aOut, h2ftCONTINUATION, last, 0, aStreamIdentifier, aBlock, offset, 0) > 0) {
    }
}

} // namespace

// ---- Frame header ------------------------------------------------------------------------------

TqelHTTP2FrameHeader ReadFrameHeader(std::span<const std::uint8_t, kH2FrameHeaderSize> aBytes)
{
    TqelHTTP2FrameHeader header;
    // The length is 24 bits, highest octet first: 00 40 00 is 16384. The stream identifier then
    // fills the last four of the nine octets.
    header.Length = (std::uint32_t(aBytes[0]) << 16) | (std::uint32_t(aBytes[1]) << 8) | aBytes[2];
    header.TypeCode = aBytes[3];
    header.Flags = aBytes[4];
    header.StreamIdentifier = ReadUInt32(aBytes, 5) & kH2StreamIdentifierMask;
    return header;
}

void AppendFrameHeader(std::vector<std::uint8_t>& aOut, std::uint32_t aLength, Th2FrameType aFrameType,
                       std::uint8_t aFlags, std::uint32_t aStreamIdentifier)
{
    // Only the low 24 bits of aLength are written, so a larger length would be cut without notice.
    // The writers below keep each frame within kH2MaxFrameSize.
    aOut.insert(aOut.end(), {static_cast<std::uint8_t>(aLength >> 16), static_cast<std::uint8_t>(aLength >> 8),
                             static_cast<std::uint8_t>(aLength), static_cast<std::uint8_t>(aFrameType), aFlags});
    AppendUInt32(aOut, aStreamIdentifier & kH2StreamIdentifierMask);
}

// ---- Records -----------------------------------------------------------------------------------

void TqelHTTP2_Frame_Data::SetStream(platform::core::Stream* aStream)
{
    Data.clear();
    if (!aStream)
        return;
    aStream->Seek(0);
    Data.resize(aStream->Size());
    // Shrinks Data to what ReadAt reports, so a short read does not leave zero octets at the end.
    Data.resize(aStream->ReadAt(0, Data));
    EndStream = true;
}

std::uint32_t TqelHTTP2_StreamIdentifierCounter::GetNewIdentifier()
{
    const bool writes = FFrameRole == h2frClientWrite || FFrameRole == h2frServerWrite;
    // Zero means that none has been given out yet, so the first result is 1 or 2 and each later
    // one is 2 higher, which keeps the parity.
    const std::uint32_t next = FNewStreamIdentifier == 0 ? (writes ? 1 : 2) : FNewStreamIdentifier + 2;
    // Tested before storing: after 2147483647 the next value is 2147483649, which still fits 32
    // bits and is refused. The counter stays as it was, so further calls return 0 again instead of
    // wrapping to a used identifier.
    if (next > kH2StreamIdentifierMask)
        return 0;
    FNewStreamIdentifier = next;
    return next;
}

// ---- Reading -----------------------------------------------------------------------------------

std::optional<TqelHTTP2Error> CheckPayloadLength(const TqelHTTP2FrameHeader& aHeader)
{
    const std::uint32_t length = aHeader.Length;
    const bool padded = aHeader.Flags & kH2FlagPadded;
    switch (aHeader.FrameType()) {
    case h2ftDATA:
    case h2ftHEADERS:
    case h2ftPUSH_PROMISE:
        // A padded frame needs at least its pad length octet. Whether the padding fits can be told
        // only from that octet, so Unpad decides it later.
        if (padded && length == 0)
            return MakeHTTP2Error(h2erPROTOCOL_ERROR, kH2ErrPadding);
        // Restricted to unpadded frames; for padded ones Unpad counts these five octets together
        // with the padding.
        if (aHeader.FrameType() == h2ftHEADERS && !padded && (aHeader.Flags & kH2FlagPriority) && length < 5)
            return FrameSizeError(kH2ErrFrameSize);
        if (aHeader.FrameType() == h2ftPUSH_PROMISE && !padded && length < 4)
            return FrameSizeError(kH2ErrFrameSize);
        break;
    case h2ftPRIORITY:
        // Four octets of dependency and one of weight.
        if (length != 5)
            return FrameSizeError(kH2ErrFrameSize, aHeader.StreamIdentifier);
        break;
    case h2ftRST_STREAM:
        if (length != 4)
            return FrameSizeError(kH2ErrFrameSize);
        break;
    case h2ftSETTINGS:
        if ((aHeader.Flags & kH2FlagAck) && length > 0)
            return FrameSizeError(kH2ErrSettingsAckPayload);
        if (length % 6 != 0)
            return FrameSizeError(kH2ErrSettingsLength);
        break;
    case h2ftPING:
        if (length != 8)
            return FrameSizeError(kH2ErrPingSize);
        break;
    case h2ftGOAWAY:
        // The last stream identifier and the error code take eight octets; whatever follows is
        // debug data.
        if (length < 8)
            return FrameSizeError(kH2ErrFrameSize);
        break;
    case h2ftWINDOW_UPDATE:
        if (length == 0 || length % 4 != 0)
            return FrameSizeError(kH2ErrWindowUpdateLength);
        break;
    case h2ftCONTINUATION:
    case h2ftUNKNOWN: break;
    }
    return std::nullopt;
}

// aPayload must hold exactly aHeader.Length octets, because the length checks look at the header
// and not at the vector. If the length check fails, aFrame is untouched; if a later check fails,
// it already holds the new record, partly filled.
std::optional<TqelHTTP2Error> ReadFrame(const TqelHTTP2FrameHeader& aHeader, std::vector<std::uint8_t>&& aPayload,
                                        TqelHTTP2AnyFrame& aFrame)
{
    if (auto error = CheckPayloadLength(aHeader))
        return error;
    if (aHeader.FrameType() == h2ftUNKNOWN)
        return std::nullopt;
    aFrame = NewFrame(aHeader);
    const std::uint8_t flags = aHeader.Flags;
    // A view for the readers that copy what they need. In the DATA and CONTINUATION cases the
    // buffer itself is handed on, and the view must not be used afterwards.
    const std::span<const std::uint8_t> payload(aPayload);
    switch (aHeader.FrameType()) {
    case h2ftDATA: return ReadData(flags, std::move(aPayload), std::get<TqelHTTP2_Frame_Data>(aFrame));
    case h2ftHEADERS: return ReadHeaders(flags, payload, std::get<TqelHTTP2_Frame_Headers>(aFrame));
    case h2ftPRIORITY: return ReadPriority(payload, std::get<TqelHTTP2_Frame_Priority>(aFrame));
    case h2ftRST_STREAM: std::get<TqelHTTP2_Frame_RSTStream>(aFrame).ErrorCode = ReadUInt32(payload, 0); break;
    case h2ftSETTINGS: return ReadSettings(flags, payload, std::get<TqelHTTP2_Frame_Settings>(aFrame));
    case h2ftPUSH_PROMISE: return ReadPushPromise(flags, payload, std::get<TqelHTTP2_Frame_PushPromise>(aFrame));
    case h2ftPING: {
        auto& ping = std::get<TqelHTTP2_Frame_Ping>(aFrame);
        ping.ACK = flags & kH2FlagAck;
        // The copy fits the fixed array of eight because a PING of another length was refused
        // above.
        std::copy(payload.begin(), payload.end(), ping.PayLoad.begin());
        break;
    }
    case h2ftGOAWAY: ReadGoAway(payload, std::get<TqelHTTP2_Frame_GoAway>(aFrame)); break;
    case h2ftWINDOW_UPDATE: return ReadWindowUpdate(payload, std::get<TqelHTTP2_Frame_WindowUpdate>(aFrame));
    case h2ftUNKNOWN: break;
    case h2ftCONTINUATION: {
        auto& continuation = std::get<TqelHTTP2_Frame_Continuation>(aFrame);
        continuation.EndHeaders = flags & kH2FlagEndHeaders;
        continuation.PayLoad = std::move(aPayload);
        break;
    }
    }
    return std::nullopt;
}

// ---- Writing -----------------------------------------------------------------------------------

std::size_t WriteFrames(std::vector<std::uint8_t>& aOut, Th2FrameType aFrameType, std::uint8_t aLastFlags,
                        std::uint8_t aFlags, std::uint32_t aStreamIdentifier, std::span<const std::uint8_t> aPayload,
                        std::size_t& aOffset, std::int64_t aLimit)
{
    // Clamped so that an offset past the end gives 0 remaining instead of a wrapped subtraction.
    aOffset = std::min(aOffset, aPayload.size());
    std::size_t remaining = aPayload.size() - aOffset;
    // The body runs before the condition is tested, so an empty payload still produces one empty
    // frame with aLastFlags.
    do {
        std::size_t chunk = std::min<std::size_t>(remaining, kH2MaxFrameSize);
        if (aLimit > 0) {
            // With 20000 octets and a limit of 18000, the frames carry 16384 and 1616. The limit
            // is then 0, the loop ends and 2000 is returned; both frames have aFlags because the
            // payload is not finished.
            chunk = std::min<std::size_t>(chunk, static_cast<std::uint64_t>(aLimit));
            aLimit -= static_cast<std::int64_t>(chunk);
        }
        remaining -= chunk;
        AppendFrameHeader(aOut, static_cast<std::uint32_t>(chunk), aFrameType, remaining > 0 ? aFlags : aLastFlags,
                          aStreamIdentifier);
        AppendBytes(aOut, aPayload.subspan(aOffset, chunk));
        aOffset += chunk;
    } while (remaining > 0 && aLimit > 0);
    return remaining;
}

std::size_t WriteDataFrames(const TqelHTTP2_Frame_Data& aFrame, std::size_t& aOffset, std::int64_t aWindow,
                            std::vector<std::uint8_t>& aOut)
{
    aOffset = std::min(aOffset, aFrame.Data.size());
    const std::span<const std::uint8_t> data(aFrame.Data);
    // The pad length octet counts as well: PadLength 10 makes a tail of 11, and a padded frame
    // with PadLength 0 still has a tail of 1.
    const std::size_t tail = aFrame.Padded ? 1u + aFrame.PadLength : 0u;
    for (;;) {
        const std::size_t remaining = data.size() - aOffset;
        // A window can be negative after the peer lowers its initial window size; it is then
        // treated as 0.
        const auto room = static_cast<std::size_t>(std::clamp<std::int64_t>(aWindow, 0, kH2MaxFrameSize));
        // Data and tail must fit together. With 16384 octets of data and a tail of 11, the data
        // goes out in a plain frame first and the tail follows in an 11-octet frame that ends the
        // stream. When nothing is left and there is no tail, 0 <= 0 holds even for a closed
        // window. For the same reason a further call after a result of 0 would write another empty
        // frame.
        if (remaining + tail <= room) {
            // The frame that ends the data carries the padding and END_STREAM.
            const auto flags = static_cast<std::uint8_t>((aFrame.EndStream ? kH2FlagEndStream : 0) |
                                                         (aFrame.Padded ? kH2FlagPadded : 0));
            AppendFrameHeader(aOut, static_cast<std::uint32_t>(remaining + tail), h2ftDATA, flags,
                              aFrame.StreamIdentifier);
            if (aFrame.Padded)
                aOut.push_back(aFrame.PadLength);
            AppendBytes(aOut, data.subspan(aOffset));
            aOut.insert(aOut.end(), aFrame.PadLength * aFrame.Padded, 0);
            aOffset = data.size();
            return 0;
        }
        const std::size_t chunk = std::min(remaining, room);
        // The window is used up. The tail is part of the result, so it is not 0 while only the
        // padded closing frame is outstanding; the caller should call again with the same aOffset
        // once the window has grown.
        if (chunk == 0)
            return remaining + tail;
        AppendFrameHeader(aOut, static_cast<std::uint32_t>(chunk), h2ftDATA, 0, aFrame.StreamIdentifier);
        AppendBytes(aOut, data.subspan(aOffset, chunk));
        aOffset += chunk;
        aWindow -= static_cast<std::int64_t>(chunk);
    }
}

// Puts the fields in the order ReadHeaders expects: pad length, dependency with the exclusive bit
// on top, weight, then the block.
void WriteFrame(const TqelHTTP2_Frame_Headers& aFrame, std::vector<std::uint8_t>& aOut)
{
    std::vector<std::uint8_t> prefix;
    if (aFrame.Padded)
        prefix.push_back(aFrame.PadLength);
    if (aFrame.Priority) {
        AppendUInt32(prefix, (aFrame.Exclusive ? 0x80000000u : 0u) | (aFrame.StreamDependency & kH2StreamIdentifierMask));
        prefix.push_back(static_cast<std::uint8_t>(aFrame.Weight));
    }
    // END_HEADERS is left out because only WriteHeaderBlock knows which frame will be the last.
    const auto flags = static_cast<std::uint8_t>((aFrame.EndStream ? kH2FlagEndStream : 0) |
                                                 (aFrame.Padded ? kH2FlagPadded : 0) |
                                                 (aFrame.Priority ? kH2FlagPriority : 0));
    WriteHeaderBlock(aOut, h2ftHEADERS, flags, aFrame.StreamIdentifier, prefix, aFrame.HeaderBlockFragment,
                     aFrame.Padded ? aFrame.PadLength : 0, aFrame.EndHeaders);
}

void WriteFrame(const TqelHTTP2_Frame_PushPromise& aFrame, std::vector<std::uint8_t>& aOut)
{
    std::vector<std::uint8_t> prefix;
    if (aFrame.Padded)
        prefix.push_back(aFrame.PadLength);
    // The promised stream comes after the pad length octet, where ReadPushPromise looks for it.
    // The frame header itself carries the stream the promise belongs to.
    AppendUInt32(prefix, aFrame.PromisedStreamid & kH2StreamIdentifierMask);
    WriteHeaderBlock(aOut, h2ftPUSH_PROMISE, aFrame.Padded ? kH2FlagPadded : 0, aFrame.StreamIdentifier, prefix,
                     aFrame.HeaderBlockFragment, aFrame.Padded ? aFrame.PadLength : 0, aFrame.EndHeaders);
}

void WriteFrame(const TqelHTTP2_Frame_Priority& aFrame, std::vector<std::uint8_t>& aOut)
{
    AppendFrameHeader(aOut, 5, h2ftPRIORITY, 0, aFrame.StreamIdentifier);
    AppendUInt32(aOut, (aFrame.Exclusive ? 0x80000000u : 0u) | (aFrame.StreamDependency & kH2StreamIdentifierMask));
    aOut.push_back(static_cast<std::uint8_t>(aFrame.Weight));
}

void WriteFrame(const TqelHTTP2_Frame_RSTStream& aFrame, std::vector<std::uint8_t>& aOut)
{
    AppendFrameHeader(aOut, 4, h2ftRST_STREAM, 0, aFrame.StreamIdentifier);
    AppendUInt32(aOut, aFrame.ErrorCode);
}

void WriteFrame(const TqelHTTP2_Frame_Settings& aFrame, std::vector<std::uint8_t>& aOut)
{
    if (aFrame.ACK) {
        // SETTINGS concern the whole connection and go out on stream 0, whatever StreamIdentifier
        // says; PING and GOAWAY do the same below.
        AppendFrameHeader(aOut, 0, h2ftSETTINGS, kH2FlagAck, 0);
        return;
    }
    // A default-constructed record supplies the comparison values, so a default changed in the
    // struct changes what is sent as well.
    const TqelHTTP2_Frame_Settings defaults;
    std::vector<std::uint8_t> payload;
    // Appends six octets per setting: identifier 4 with 1048576 becomes 00 04 00 10 00 00. The
    // payload is built apart from aOut because its length has to be in the frame header first.
    auto entry = [&](std::uint16_t aIdentifier, std::uint32_t aValue, bool aDiffers) {
        if (!aDiffers)
            return;
        payload.push_back(static_cast<std::uint8_t>(aIdentifier >> 8));
        payload.push_back(static_cast<std::uint8_t>(aIdentifier));
        AppendUInt32(payload, aValue);
    };
    entry(1, aFrame.HeaderTableSize, aFrame.HeaderTableSize != defaults.HeaderTableSize);
    entry(2, aFrame.EnablePush ? 1 : 0, aFrame.EnablePush != defaults.EnablePush);
    entry(3, aFrame.MaxConcurrentStreams, aFrame.MaxConcurrentStreams != defaults.MaxConcurrentStreams);
    entry(4, aFrame.InitialWindowSize, aFrame.InitialWindowSize != defaults.InitialWindowSize);
    entry(5, aFrame.MaxFrameSize, aFrame.MaxFrameSize != defaults.MaxFrameSize);
    entry(6, aFrame.MaxHeaderListSize, aFrame.MaxHeaderListSize != defaults.MaxHeaderListSize);
    entry(8, 1, aFrame.EnableConnectProtocol);
    // With no differing value the payload is empty, and the frame is still written.
    AppendFrameHeader(aOut, static_cast<std::uint32_t>(payload.size()), h2ftSETTINGS, 0, 0);
    AppendBytes(aOut, payload);
}

void WriteFrame(const TqelHTTP2_Frame_Ping& aFrame, std::vector<std::uint8_t>& aOut)
{
    AppendFrameHeader(aOut, 8, h2ftPING, aFrame.ACK ? kH2FlagAck : 0, 0);
    AppendBytes(aOut, aFrame.PayLoad);
}

void WriteFrame(const TqelHTTP2_Frame_GoAway& aFrame, std::vector<std::uint8_t>& aOut)
{
    // Debug data beyond one frame is cut.
    const std::size_t debug = std::min<std::size_t>(aFrame.AdditionalDebugData.size(), kH2MaxFrameSize - 8);
    AppendFrameHeader(aOut, static_cast<std::uint32_t>(8 + debug), h2ftGOAWAY, 0, 0);
    AppendUInt32(aOut, aFrame.LastStreamid & kH2StreamIdentifierMask);
    AppendUInt32(aOut, aFrame.ErrorCode);
    aOut.insert(aOut.end(), aFrame.AdditionalDebugData.begin(),
                aFrame.AdditionalDebugData.begin() + static_cast<std::ptrdiff_t>(debug));
}

void WriteFrame(const TqelHTTP2_Frame_WindowUpdate& aFrame, std::vector<std::uint8_t>& aOut)
{
    AppendFrameHeader(aOut, 4, h2ftWINDOW_UPDATE, 0, aFrame.StreamIdentifier);
    // The mask keeps the reserved top bit clear.
    AppendUInt32(aOut, static_cast<std::uint32_t>(aFrame.WindowSizeIncrement) & kH2StreamIdentifierMask);
}

void WriteFrame(const TqelHTTP2_Frame_Continuation& aFrame, std::vector<std::uint8_t>& aOut)
{
    std::size_t offset = 0;
    const std::uint8_t last = aFrame.EndHeaders ? kH2FlagEndHeaders : 0;
    // A payload over one frame is split further; END_HEADERS, if set, goes only on the final
    // piece, and an empty payload still gives one frame.
    while (WriteFrames(aOut, h2ftCONTINUATION, last, 0, aFrame.StreamIdentifier, aFrame.PayLoad, offset, 0) > 0) {
    }
}

void WriteFrame(const TqelHTTP2AnyFrame& aFrame, std::vector<std::uint8_t>& aOut)
{
    if (const auto* data = std::get_if<TqelHTTP2_Frame_Data>(&aFrame)) {
        std::size_t offset = 0;
        // With the largest possible window the call cannot stop early, so its result needs no
        // check. 20000 unpadded octets become frames of 16384 and 3616.
        WriteDataFrames(*data, offset, std::numeric_limits<std::int64_t>::max(), aOut);
        return;
    }
    std::visit(
        [&](const auto& frame) {
            // DATA has no overload of its own. Without this condition the call would compile by
            // converting the record to the variant and coming back to this function.
            if constexpr (!std::is_same_v<std::decay_t<decltype(frame)>, TqelHTTP2_Frame_Data>)
                WriteFrame(frame, aOut);
        },
        aFrame);
}

// HPACK encoding depends on table state that may change with each block, so blocks must be sent in
// the order they were encoded, and a frame should not be encoded again just to resend it.
void EncodeHeaders(TqelHTTP2_HPACK& aEncoder, TqelHTTP2_Frame_Headers& aFrame)
{
    aEncoder.AdjustTableSize();
    aFrame.HeaderBlockFragment.clear();
    aEncoder.Encode(aFrame.Headers, aFrame.HeaderBlockFragment);
}

void EncodeHeaders(TqelHTTP2_HPACK& aEncoder, TqelHTTP2_Frame_PushPromise& aFrame)
{
    aEncoder.AdjustTableSize();
    // Cleared so that nothing from an earlier encoding of this frame can remain in front of the
    // new block.
    aFrame.HeaderBlockFragment.clear();
    aEncoder.Encode(aFrame.Headers, aFrame.HeaderBlockFragment);
}

} // namespace qel

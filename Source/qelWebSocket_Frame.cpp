/*
 * Encodes WebSocket frames for sending and parses received bytes back into messages, fragments and
 * control frames. On the sending side the header is encoded first, then the payload is copied
 * behind it and masked in place. On the receiving side Put feeds a state machine that moves from
 * header to length, optional extended length, optional mask key and payload, and stops at the
 * first event. FFrame describes the current frame, while FDataOpCode, FCompressed and FData
 * outlive it, so a control frame can arrive between two fragments without disturbing the open
 * message.
 */
#include "qelWebSocket_Frame.h"

#include "platform/core/Utf8.h"

#include <openssl/rand.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace qel {

// ---- Opcodes and text ---------------------------------------------------------------------

std::uint8_t OpcodeToWire(TOpcode aOpCode)
{
    // Indexed by the enum's numeric value, so the entries must stay in TOpcode's order, with
    // opNone as the last index the check below lets through.
    static constexpr std::uint8_t kWire[] = {0x0, 0x1, 0x2, 0x8, 0x9, 0xA, 0x0};
    return aOpCode <= opNone ? kWire[aOpCode] : 0;
}

namespace {

std::string_view AsText(std::span<const std::uint8_t> aBytes)
{
    return {reinterpret_cast<const char*>(aBytes.data()), aBytes.size()};
}

} // namespace

bool IsWellFormedUTF8(std::span<const std::uint8_t> aBytes)
{
    // Compares the length of the valid prefix with the whole; the size test in the second
    // alternative also keeps aBytes[valid] in range.
    const std::size_t valid = platform::core::Utf8ValidPrefix(AsText(aBytes));
    // A lone 0xF4 as the very last byte may be the start of a sequence cut at a fragment boundary.
    return valid == aBytes.size() || (valid + 1 == aBytes.size() && aBytes[valid] == 0xF4);
}

std::string DecodeUTF8Lenient(std::span<const std::uint8_t> aBytes)
{
    return platform::core::SanitizeUtf8(AsText(aBytes));
}

std::size_t UTF16Length(std::string_view aText)
{
    return platform::core::Utf16Length(aText);
}

// ---- Writer -------------------------------------------------------------------------------

void MaskBytes(std::span<std::uint8_t> aBytes, const TqelWSMaskKey& aKey, std::uint64_t aOffset)
{
    // The key is rotated to the offset and repeated to eight bytes, so the loops can index from
    // zero. With aOffset 5 it starts aKey[1], aKey[2], aKey[3], aKey[0].
    std::uint8_t key[8];
    for (int j = 0; j < 8; ++j)
        key[j] = aKey[(aOffset + static_cast<std::uint64_t>(j)) % 4];
    std::uint64_t key64;
    std::memcpy(&key64, key, 8);
    std::uint8_t* p = aBytes.data();
    const std::size_t n = aBytes.size();
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        std::uint64_t word;
        // Copying through memcpy allows any alignment, and as key64 was loaded the same way, the
        // result doesn't depend on the machine's byte order.
        std::memcpy(&word, p + i, 8);
        word ^= key64;
        std::memcpy(p + i, &word, 8);
    }
    // Here i is a multiple of 8, so i % 4 carries on at the right key byte for the last 0 to 7
    // bytes.
    for (; i < n; ++i)
        p[i] ^= key[i % 4];
}

TqelWSMaskKey NewMaskKey()
{
    TqelWSMaskKey key{};
    // On failure key is still all zeros, which would leave the payload unchanged by the XOR, so
    // this throws instead of returning it.
    if (RAND_bytes(key.data(), static_cast<int>(key.size())) != 1)
        throw std::runtime_error("No random bytes for a masking key");
    return key;
}

std::size_t FrameHeaderSize(std::uint64_t aPayloadSize, bool aMasked)
{
    // A payload of 125 bytes gives 2, 126 and 65535 give 4, and 65536 gives 10. These limits must
    // match the branches in EncodeFrameHeader.
    const std::size_t length = aPayloadSize < 126 ? 2 : aPayloadSize <= 0xFFFF ? 4 : 10;
    return length + (aMasked ? 4 : 0);
}

// RFC 6455 section 5.2: FIN, RSV1-3, opcode; MASK and the 7-bit, 16-bit or 64-bit length,
// each in network byte order; the masking key.
TqelWSFrameHeaderBytes EncodeFrameHeader(std::uint64_t aPayloadSize, const TqelWSFrameHead& aHead)
{
    TqelWSFrameHeaderBytes out;
    // Doesn't check bounds: the longest header, 1 + 1 + 8 + 4 bytes, exactly fills the 14-byte
    // array.
    auto put = [&out](std::uint8_t aByte) { out.Bytes[out.Size++] = aByte; };
    const std::uint64_t n = aPayloadSize;
    put(static_cast<std::uint8_t>((aHead.NotFinal ? 0x00 : 0x80) | (aHead.RSV1 ? 0x40 : 0x00) |
                                  OpcodeToWire(aHead.OpCode)));
    const std::uint8_t maskBit = aHead.Mask ? 0x80 : 0x00;
    if (n < 126) {
        put(static_cast<std::uint8_t>(maskBit | n));
    } else if (n <= 0xFFFF) {
        // 126 announces a 16-bit length and 127 a 64-bit one. A payload of 300 bytes is written as
        // 126, 0x01, 0x2C.
        put(maskBit | 126);
        put(static_cast<std::uint8_t>(n >> 8));
        put(static_cast<std::uint8_t>(n));
    } else {
        put(maskBit | 127);
        for (int shift = 56; shift >= 0; shift -= 8)
            put(static_cast<std::uint8_t>(n >> shift));
    }
    if (aHead.Mask)
        for (const std::uint8_t b : *aHead.Mask)
            put(b);
    return out;
}

// The header followed by the payload, masked when the head carries a key.
void AppendFrame(std::vector<std::uint8_t>& aOut, std::span<const std::uint8_t> aPayload, const TqelWSFrameHead& aHead)
{
    const auto header = EncodeFrameHeader(aPayload.size(), aHead);
    // May reallocate aOut, so aPayload must not point into it.
    aOut.reserve(aOut.size() + header.Size + aPayload.size());
    aOut.insert(aOut.end(), header.Bytes.begin(), header.Bytes.begin() + static_cast<std::ptrdiff_t>(header.Size));
    // Marks where this frame's payload begins, so that masking starts there with key byte 0 and
    // leaves the header and earlier frames alone. Only the copy is masked, not the caller's bytes.
    const std::size_t start = aOut.size();
    aOut.insert(aOut.end(), aPayload.begin(), aPayload.end());
    if (aHead.Mask)
        MaskBytes(std::span(aOut).subspan(start), *aHead.Mask);
}

std::vector<std::uint8_t> BuildFrame(std::span<const std::uint8_t> aPayload, const TqelWSFrameHead& aHead)
{
    std::vector<std::uint8_t> frame;
    AppendFrame(frame, aPayload, aHead);
    return frame;
}

// ---- Reader -------------------------------------------------------------------------------

namespace {
// A delivered buffer larger than this is given back rather than kept for the next message.
constexpr std::size_t kKeepCapacity = 256 * 1024;
} // namespace

// Rebuilds the reader from its settings, which drops a failure, a half-read frame and an open
// message. The Decoder pointer is carried over, and the decoder itself is not told.
void TqelWSFrameReader::Reset()
{
    *this = TqelWSFrameReader(FSettings);
}

void TqelWSFrameReader::ReleaseDelivered()
{
    if (!FDataDelivered)
        return;
    FDataDelivered = false;
    // clear() keeps the capacity, so one large message would otherwise hold its memory for the
    // reader's lifetime; swapping with an empty vector gives it up.
    if (FData.capacity() > kKeepCapacity)
        std::vector<std::uint8_t>().swap(FData);
    else
        FData.clear();
}

// The caller must call again with the bytes from the returned count on, since one buffer can hold
// several frames and each call reports at most one event.
std::size_t TqelWSFrameReader::Put(std::span<const std::uint8_t> aBytes, TqelWSReadResult& aResult)
{
    aResult = {};
    if (FFailed) {
        Fail(aResult, FError, FErrorCode);
        return 0;
    }
    ReleaseDelivered();
    std::size_t used = 0;
    while (used < aBytes.size()) {
        // Payload is taken in blocks and the other states byte by byte. rsPayload is entered only
        // with FRemaining above zero, so each pass consumes at least one byte.
        if (FState == rsPayload) {
            used += OnPayload(aBytes.subspan(used), aResult);
        } else {
            const std::uint8_t byte = aBytes[used++];
            switch (FState) {
            case rsHeader: OnHeaderByte(byte, aResult); break;
            case rsLength: OnLengthByte(byte, aResult); break;
            case rsExtendedLength: OnExtendedLengthByte(byte, aResult); break;
            case rsMaskKey: OnMaskKeyByte(byte, aResult); break;
            case rsPayload: break;
            }
        }
        if (aResult.Event != rdNone)
            break;
    }
    return used;
}

// Stores the error so that Put can repeat it. FError is only a view, so aError must refer to text
// that outlives the reader, as the kWSErr constants do.
TqelWSReadEvent TqelWSFrameReader::Fail(TqelWSReadResult& aResult, std::string_view aError, std::uint16_t aCode)
{
    FFailed = true;
    FError = aError;
    FErrorCode = aCode;
    aResult.Event = rdError;
    aResult.Error = aError;
    aResult.ReplyCode = aCode;
    return rdError;
}

TqelWSReadEvent TqelWSFrameReader::OnHeaderByte(std::uint8_t aByte, TqelWSReadResult& aResult)
{
    // Also zeroes Length and MaskIndex, which the later steps accumulate into without resetting
    // them.
    FFrame = {};
    FFrame.Fin = (aByte & 0x80) != 0;
    switch (aByte & 0x0F) {
    case 0x0:
        // RFC 6455 section 5.4: a continuation frame belongs to an open message.
        FFrame.Continuation = true;
        if (FDataOpCode == opNone)
            return Fail(aResult, kWSErrContinuationWithoutMessage, kWSCloseProtocolError);
        // A continuation carries no type of its own, so it takes the one its message was opened
        // with.
        FFrame.OpCode = FDataOpCode;
        break;
    case 0x1:
    case 0x2:
        // Fragments of one message are not interleaved with another message's.
        if (FDataOpCode != opNone)
            return Fail(aResult, (aByte & 0x0F) == 1 ? kWSErrTextBeforeContinuationEnd : kWSErrBinaryBeforeContinuationEnd,
                        kWSCloseProtocolError);
        FFrame.OpCode = (aByte & 0x0F) == 1 ? opText : opBinary;
        break;
    case 0x8: FFrame.OpCode = opClose; break;
    case 0x9: FFrame.OpCode = opPing; break;
    case 0xA: FFrame.OpCode = opPong; break;
    default: return Fail(aResult, kWSErrInvalidOpCode, kWSCloseProtocolError);
    }
    // CheckRSV reads Control and Continuation, so both must be set before it runs. It comes before
    // the message is opened, so a refused header never reaches the decoder.
    FFrame.Control = IsControlOpcode(FFrame.OpCode);
    if (CheckRSV(aByte, aResult) == rdError)
        return rdError;
    if (FFrame.Control && !FFrame.Fin)
        return Fail(aResult, kWSErrFragmentedControl, kWSCloseProtocolError); // RFC 6455 section 5.5
    if (!FFrame.Control && !FFrame.Continuation) {
        FDataOpCode = FFrame.OpCode;
        // The first frame's RSV1 marks a compressed message (RFC 7692 section 6).
        FCompressed = FSettings.ExtensionNegotiated && (aByte & 0x40) != 0;
        if (FSettings.Decoder)
            FSettings.Decoder->DecodeHeader(aByte);
    }
    if (!FFrame.Control) {
        FFrame.RSV1 = (aByte & 0x40) != 0;
        // FCompressed keeps later frames of a compressed message on the decoder path although
        // their own RSV1 is clear. After 0x41 with an extension and a decoder, the closing 0x80
        // has RSV1 false but Decode true.
        FFrame.Decode = FSettings.Decoder && FSettings.ExtensionNegotiated && (FCompressed || FFrame.RSV1);
    }
    FState = rsLength;
    return rdNone;
}

// RFC 6455 section 5.2: RSV bits only as a negotiated extension defines them. The compression
// extensions define RSV1 on data frames: on a message's first frame (RFC 7692 section 6), or
// on any data frame when each frame is compressed alone.
TqelWSReadEvent TqelWSFrameReader::CheckRSV(std::uint8_t aByte, TqelWSReadResult& aResult)
{
    const std::uint8_t rsv = aByte & 0x70;
    if (rsv == 0)
        return rdNone;
    if (!FSettings.ExtensionNegotiated)
        return Fail(aResult, kWSErrRSVWithoutExtension, kWSCloseProtocolError);
    const bool everyFrame = FSettings.Decoder && FSettings.Decoder->CompressesFrames();
    // RSV2 and RSV3 are refused even with an extension, as is RSV1 on a control frame. On a
    // continuation RSV1 passes only if the decoder compresses each frame by itself.
    if (rsv != 0x40 || FFrame.Control || (FFrame.Continuation && !everyFrame))
        return Fail(aResult, kWSErrRSVOutsideExtension, kWSCloseProtocolError);
    return rdNone;
}

TqelWSReadEvent TqelWSFrameReader::OnLengthByte(std::uint8_t aByte, TqelWSReadResult& aResult)
{
    FFrame.Masked = (aByte & 0x80) != 0;
    // RFC 6455 section 5.1: a client masks every frame it sends.
    if (!FFrame.Masked && FSettings.MustBeMasked)
        return Fail(aResult, kWSErrNotMasked, kWSCloseProtocolError);
    FFrame.LengthCode = aByte & 0x7F;
    if (FFrame.LengthCode < 126) {
        FFrame.Length = FFrame.LengthCode;
        return LengthKnown(aResult);
    }
    // Length codes 126 and 127 both mean more than 125 bytes, so a control frame is refused before
    // its extended length is read.
    if (FFrame.Control)
        return Fail(aResult, kWSErrControlTooLong, kWSCloseProtocolError); // RFC 6455 section 5.5
    FFrame.LengthBytes = FFrame.LengthCode == 126 ? 2 : 8;
    FState = rsExtendedLength;
    return rdNone;
}

TqelWSReadEvent TqelWSFrameReader::OnExtendedLengthByte(std::uint8_t aByte, TqelWSReadResult& aResult)
{
    // Network order puts the high byte first: 0x01 and then 0x2C give 1 and then 300.
    FFrame.Length = (FFrame.Length << 8) | aByte;
    if (--FFrame.LengthBytes > 0)
        return rdNone;
    return LengthKnown(aResult);
}

// The whole length is known: refuse what exceeds the maximum before any payload is stored.
TqelWSReadEvent TqelWSFrameReader::LengthKnown(TqelWSReadResult& aResult)
{
    // A negative maximum counts as 0, which still lets empty frames through.
    const auto max = static_cast<std::uint64_t>(std::max<std::int64_t>(0, FSettings.MaxMessageSize));
    // This must come before the sum below: with Length held to max, adding FData.size() can't wrap
    // around. For a compressed frame it limits the packed size.
    if (FFrame.Length > max)
        return Fail(aResult, kWSErrMessageTooBig, kWSCloseTooBig);
    // A compressed frame's plain size is known only once it is inflated (DecodePayload).
    if (!FFrame.Control && !FFrame.Decode && GathersMessages() && FData.size() + FFrame.Length > max)
        return Fail(aResult, kWSErrMessageTooBig, kWSCloseTooBig);
    if (FFrame.Masked) {
        FState = rsMaskKey;
        return rdNone;
    }
    return BeginPayload(aResult);
}

TqelWSReadEvent TqelWSFrameReader::OnMaskKeyByte(std::uint8_t aByte, TqelWSReadResult& aResult)
{
    FFrame.Mask[FFrame.MaskIndex++] = aByte;
    if (FFrame.MaskIndex < 4)
        return rdNone;
    return BeginPayload(aResult);
}

TqelWSReadEvent TqelWSFrameReader::BeginPayload(TqelWSReadResult& aResult)
{
    FRemaining = FFrame.Length;
    if (FFrame.Control)
        FControl.clear();
    // An empty payload completes at once, since no further byte would arrive to trigger it.
    if (FRemaining == 0)
        return Complete(aResult);
    FState = rsPayload;
    return rdNone;
}

std::size_t TqelWSFrameReader::OnPayload(std::span<const std::uint8_t> aBytes, TqelWSReadResult& aResult)
{
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(aBytes.size(), FRemaining));
    // Control payloads have their own buffer so that a ping between fragments doesn't end up in
    // the message. Packed bytes wait in FPacked until the frame is whole.
    auto& buffer = FFrame.Control ? FControl : FFrame.Decode ? FPacked : FData;
    const std::size_t start = buffer.size();
    buffer.insert(buffer.end(), aBytes.begin(), aBytes.begin() + static_cast<std::ptrdiff_t>(n));
    if (FFrame.Masked)
        MaskBytes(std::span(buffer).subspan(start), FFrame.Mask, FFrame.Length - FRemaining);
    FRemaining -= n;
    if (FRemaining == 0)
        Complete(aResult);
    return n;
}

// Only marks FData for release, as the result being returned still points to it.
void TqelWSFrameReader::CloseMessage()
{
    FDataOpCode = opNone;
    FDataDelivered = true;
}

TqelWSReadEvent TqelWSFrameReader::Complete(TqelWSReadResult& aResult)
{
    // Set before anything else so that whichever way this returns, the next byte is read as a new
    // frame's header.
    FState = rsHeader;
    FRemaining = 0;
    if (FFrame.Control)
        return CompleteControl(aResult);
    // Runs for an empty frame too, so the decoder still learns of the message's final frame.
    if (FFrame.Decode && DecodePayload(aResult) == rdError)
        return rdError;
    const bool last = FFrame.Fin;
    if (FSettings.FragmentedMessages == frgOnlyBuffer && !last)
        return rdNone; // keep gathering
    // Must be read before CloseMessage sets FDataOpCode back to opNone.
    aResult.OpCode = FDataOpCode;
    aResult.Compressed = FCompressed;
    aResult.Payload = &FData;
    if (FSettings.FragmentedMessages == frgOnlyBuffer) {
        aResult.Event = rdMessage;
    } else {
        aResult.Event = rdFragment;
        aResult.Continuation = !last;
        // Under frgAll, frames "a", "b" and "c" are reported with payloads "a", "ab" and "abc",
        // and the last also stands for the whole message.
        aResult.ThenMessage = last && FSettings.FragmentedMessages == frgAll;
        // Delivered alone, each fragment starts a fresh buffer; under frgAll the message grows.
        if (FSettings.FragmentedMessages == frgOnlyFragmented)
            FDataDelivered = true;
    }
    if (last)
        CloseMessage();
    return aResult.Event;
}

// The frame's plain bytes join the message, within the size limit; nothing is held past it.
TqelWSReadEvent TqelWSFrameReader::DecodePayload(TqelWSReadResult& aResult)
{
    const auto max = static_cast<std::size_t>(std::max<std::int64_t>(0, FSettings.MaxMessageSize));
    // FData is passed with what it already holds, so max limits the gathered message and not just
    // this frame.
    const auto decoded = FSettings.Decoder->ReadStream(FPacked, FFrame.RSV1, FFrame.Fin, FData, max);
    if (FPacked.capacity() > kKeepCapacity)
        std::vector<std::uint8_t>().swap(FPacked);
    else
        FPacked.clear();
    if (decoded == dcTooBig)
        return Fail(aResult, kWSErrMessageTooBig, kWSCloseTooBig);
    // Reply code 0 makes the caller drop the connection without a close code.
    if (decoded == dcFailed)
        return Fail(aResult, kWSErrDeflatingFrame, 0);
    return rdNone;
}

// Leaves FDataOpCode and FData alone, so an open message continues after the control frame.
TqelWSReadEvent TqelWSFrameReader::CompleteControl(TqelWSReadResult& aResult)
{
    aResult.OpCode = FFrame.OpCode;
    aResult.Payload = &FControl;
    if (FFrame.OpCode == opClose) {
        // RFC 6455 section 5.5.1: an optional two-byte code, then an optional reason.
        if (FControl.size() == 1)
            return Fail(aResult, kWSErrClosePayloadLength, kWSCloseProtocolError);
        // The code is in network byte order: 0x03, 0xE8 gives 1000. With an empty payload
        // ReceivedCloseCode stays 0.
        if (FControl.size() >= 2)
            aResult.ReceivedCloseCode = static_cast<std::uint16_t>((FControl[0] << 8) | FControl[1]);
        if (FControl.size() == 2 && !IsValidCloseCode(aResult.ReceivedCloseCode))
            return Fail(aResult, kWSErrInvalidCloseCode, kWSCloseProtocolError);
        aResult.ReplyCode = kWSCloseNormal;
    }
    aResult.Event = rdMessage;
    return rdMessage;
}

} // namespace qel

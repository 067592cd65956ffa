#pragma once
// The incremental HTTP/2 frame reader: cuts a byte stream into frames, checks each header as it
// completes (size, stream identifier, header-block sequence) and each payload, and holds at most
// one frame of kH2MaxFrameSize octets.
//
//   used = reader.Put(bytes, result); input.Discard(used);
#include "qelHTTP2_Frame.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace qel {

inline constexpr std::string_view kH2ErrUnknownInHeaderBlock =
    "UNKNOWN frame must be preceded by Frame with no EndHeaders.";
// Followed by the limit in decimal.
inline constexpr std::string_view kH2ErrFrameTooLarge = "Frame size greater than MaxFrameSize: ";
inline constexpr std::string_view kH2ErrStreamLowerThanLast = "StreamIdentifier is lower than LAST Stream Received.";
inline constexpr std::string_view kH2ErrStreamUnexpected = "StreamIdentifier is Unexpected.";
inline constexpr std::string_view kH2ErrDataStreamZero = "DATA FRAME: Stream Identifier can not be zero.";
inline constexpr std::string_view kH2ErrDataStreamClosed = "DATA FRAME: Stream Identifier already closed.";
inline constexpr std::string_view kH2ErrHeadersStreamZero = "HEADER FRAME: Stream Identifier can not be zero.";
inline constexpr std::string_view kH2ErrHeadersStreamClosed = "HEADER FRAME: Stream Identifier already closed.";
inline constexpr std::string_view kH2ErrPriorityStreamZero = "PRIORITY FRAME: Stream Identifier can not be zero.";
inline constexpr std::string_view kH2ErrRSTStreamStreamZero = "RST_STREAM FRAME: Stream Identifier can not be zero.";
inline constexpr std::string_view kH2ErrSettingsStream =
    "SETTINGS FRAME: Stream Identifier can not be greater than zero.";
inline constexpr std::string_view kH2ErrPushPromiseStreamZero = "PUSH PROMISE FRAME: Stream Identifier can not be zero.";
inline constexpr std::string_view kH2ErrPingStream = "PING FRAME: Stream Identifier can not be greater than zero.";
inline constexpr std::string_view kH2ErrGoAwayStream = "GO AWAY: Stream Identifier can not be greater than zero.";
inline constexpr std::string_view kH2ErrContinuationStreamZero = "CONTINUATION FRAME: Stream Identifier can not be zero.";
inline constexpr std::string_view kH2ErrExpectedContinuation =
    "CONTINUATION frame must be preceded by HEADERS, PUSH_PROMISE or CONTINUATION.";
inline constexpr std::string_view kH2ErrContinuationWithoutBlock =
    "CONTINUATION frame must be preceded by Frame with no EndHeaders.";
inline constexpr std::string_view kH2ErrContinuationOtherStream =
    "CONTINUATION frame must be on the stream of its header block.";

enum TqelHTTP2ReadEvent : std::uint8_t {
    h2rdNone,  // everything given was taken; no frame completed
    h2rdFrame, // Frame holds one complete frame
    h2rdError, // Error says what to answer
};

struct TqelHTTP2ReadResult {
    TqelHTTP2ReadEvent Event = h2rdNone;
    TqelHTTP2AnyFrame Frame;
    TqelHTTP2Error Error;
    Th2FrameType FrameType() const { return FrameTypeOf(Frame); }
};

// The frame read last, as the header-block sequencing sees it.
struct TqelHTTP2_Frame_Record {
    Th2FrameType FrameType = h2ftUNKNOWN;
    std::uint32_t StreamIdentifier = 0;
    bool EndHeaders = false;
};

class TqelHTTP2_FrameReader {
public:
    explicit TqelHTTP2_FrameReader(Th2FrameRole aFrameRole = h2frServerRead) : FFrameRole(aFrameRole) {}

    // Takes bytes until a frame completes, an error is found or the bytes run out; returns how
    // many it took. Frames of unknown type are skipped whole (payload not kept). An error that
    // asks for GOAWAY leaves the reader failed: later calls take nothing and report it again. One
    // that asks for RST_STREAM comes after its frame was taken whole, and reading goes on.
    std::size_t Put(std::span<const std::uint8_t> aBytes, TqelHTTP2ReadResult& aResult);

    TqelHTTP2ReadState ReadState() const { return FReadState; }
    bool Failed() const { return FFailed; }
    Th2FrameRole FrameRole() const { return FFrameRole; }
    std::uint32_t MaxFrameSize() const { return FMaxFrameSize; }
    // The stream of the last HEADERS received (any of the four header-block types for a client).
    std::uint32_t LastStreamIdentifierRecv() const { return FLastStreamIdentifierRecv; }
    const TqelHTTP2_Frame_Record& LastFrame() const { return FLastFrame; }
    // A HEADERS or PUSH_PROMISE without END_HEADERS waits for its CONTINUATION frames.
    bool HeaderBlockOpen() const { return FHeaderBlockOpen; }
    // A stream DATA and HEADERS may no longer name (a client's; 0: none).
    std::uint32_t ClosedStream() const { return FClosedStream; }
    void SetClosedStream(std::uint32_t aValue) { FClosedStream = aValue; }
    // Octets of the frame in progress held by the reader.
    std::size_t BufferedSize() const { return FHeaderFill + FPayload.size(); }

private:
    std::optional<TqelHTTP2Error> OnHeader();
    std::optional<TqelHTTP2Error> CheckOrder();
    std::optional<TqelHTTP2Error> CheckStreamIdentifier() const;
    std::optional<TqelHTTP2Error> CheckHeaderBlockSequence();
    std::size_t Fail(TqelHTTP2ReadResult& aResult, TqelHTTP2Error&& aError, std::size_t aUsed);

    Th2FrameRole FFrameRole;
    TqelHTTP2ReadState FReadState = h2rsHeader;
    std::array<std::uint8_t, kH2FrameHeaderSize> FHeaderBytes{};
    std::size_t FHeaderFill = 0;
    TqelHTTP2FrameHeader FHeader;
    std::vector<std::uint8_t> FPayload;
    std::uint32_t FRemaining = 0; // payload octets still to come
    std::uint32_t FMaxFrameSize = kH2MaxFrameSize;
    std::uint32_t FLastStreamIdentifierRecv = 0;
    TqelHTTP2_Frame_Record FLastFrame;
    bool FHeaderBlockOpen = false;
    std::uint32_t FHeaderBlockStream = 0;
    std::uint32_t FClosedStream = 0;
    bool FFailed = false;
    TqelHTTP2Error FError;
};

} // namespace qel

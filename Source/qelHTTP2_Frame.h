#pragma once
// HTTP/2 frames (RFC 7540 sections 4 and 6) without I/O: one record per frame type, the payload
// of each read into its record (checked first, then parsed), and the writers that append frames
// to an output buffer. The incremental reader that cuts a byte stream into frames is in
// qelHTTP2_Frame_Reader.h.
#include "qelHTTP2_HPACK.h"
#include "qelHTTP2_HeaderList.h"
#include "qelHTTP2_Types.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace qel::platform::core {
class Stream;
}

namespace qel {

// ---- Fixed texts of the payload checks ---------------------------------------------------------

inline constexpr std::string_view kH2ErrPadding = "Padding Length is invalid.";
inline constexpr std::string_view kH2ErrSelfDependency = "Stream cannot depends on itself.";
inline constexpr std::string_view kH2ErrFrameSize = "Frame Size Error.";
inline constexpr std::string_view kH2ErrPingSize = "PING FRAME: Frame size must be 8 octets.";
inline constexpr std::string_view kH2ErrSettingsAckPayload = "When Settings FRAME has ACK enabled, payload must be empty.";
inline constexpr std::string_view kH2ErrSettingsLength = "SETTINGS FRAME: Payload must be multiple of 6 octets.";
inline constexpr std::string_view kH2ErrEnablePush = "Invalid value Enable Push";
inline constexpr std::string_view kH2ErrInitialWindowSize = "Invalid Initial Window Size";
inline constexpr std::string_view kH2ErrMaxFrameSize = "Invalid Max Frame Size";
inline constexpr std::string_view kH2ErrWindowUpdateLength = "WINDOW UPDATE FRAME: Payload must be multiple of 4 octets.";
inline constexpr std::string_view kH2ErrWindowUpdateIncrement =
    "WINDOW UPDATE FRAME: WindowSizeIncrement value must be between 1 and 2^30";

// ---- Frame header ------------------------------------------------------------------------------

struct TqelHTTP2FrameHeader {
    std::uint32_t Length = 0; // 24 bits
    std::uint8_t TypeCode = 0;
    std::uint8_t Flags = 0;
    std::uint32_t StreamIdentifier = 0; // the reserved bit masked off

    Th2FrameType FrameType() const { return TypeCode <= h2ftCONTINUATION ? static_cast<Th2FrameType>(TypeCode) : h2ftUNKNOWN; }
};

TqelHTTP2FrameHeader ReadFrameHeader(std::span<const std::uint8_t, kH2FrameHeaderSize> aBytes);
void AppendFrameHeader(std::vector<std::uint8_t>& aOut, std::uint32_t aLength, Th2FrameType aFrameType,
                       std::uint8_t aFlags, std::uint32_t aStreamIdentifier);

// ---- Frame records -----------------------------------------------------------------------------

struct TqelHTTP2_Frame_Base {
    std::uint32_t StreamIdentifier = 0;
    std::uint32_t FrameLength = 0; // payload length of the frame as read
    bool operator==(const TqelHTTP2_Frame_Base&) const = default;
};

struct TqelHTTP2_Frame_Data : TqelHTTP2_Frame_Base {
    bool EndStream = false;
    bool Padded = false;
    std::uint8_t PadLength = 0;
    std::vector<std::uint8_t> Data;
    std::uint32_t StreamIdentifierRequest = 0; // the client stream a pushed response answers
    bool operator==(const TqelHTTP2_Frame_Data&) const = default;

    std::string DataString() const { return std::string(Data.begin(), Data.end()); }
    // Data := the stream's whole content, EndStream set; nothing (and EndStream unchanged) for none.
    void SetStream(platform::core::Stream* aStream);
};

struct TqelHTTP2_Frame_Headers : TqelHTTP2_Frame_Base {
    bool EndHeaders = false;
    bool EndStream = false;
    bool Padded = false;
    bool Priority = false;
    std::uint8_t PadLength = 0;
    bool Exclusive = false;             // top bit of the dependency octets
    std::uint32_t StreamDependency = 0; // 31 bits
    std::uint32_t Weight = 0;           // the octet as sent (weight - 1)
    std::vector<std::uint8_t> HeaderBlockFragment;
    TqelHTTP2HeaderList Headers; // decoded from the whole block, or the list to encode
    bool operator==(const TqelHTTP2_Frame_Headers&) const = default;

    std::int32_t Status() const { return HeaderStatus(Headers); }
    std::string Location() const { return HeaderValue(Headers, "location"); }
    std::string Charset() const { return HeaderCharset(Headers); }
    std::string Method() const { return HeaderValue(Headers, ":method"); }
    std::string ContentType() const { return HeaderValue(Headers, "content-type"); }
    std::int64_t ContentLength() const { return HeaderContentLength(Headers); }
};

struct TqelHTTP2_Frame_Priority : TqelHTTP2_Frame_Base {
    bool Exclusive = false;
    std::uint32_t StreamDependency = 0;
    std::uint32_t Weight = 0;
    bool operator==(const TqelHTTP2_Frame_Priority&) const = default;
};

struct TqelHTTP2_Frame_RSTStream : TqelHTTP2_Frame_Base {
    std::uint32_t ErrorCode = 0;
    bool operator==(const TqelHTTP2_Frame_RSTStream&) const = default;
};

// Values start at the protocol's defaults (RFC 7540 section 6.5.2).
struct TqelHTTP2_Frame_Settings : TqelHTTP2_Frame_Base {
    bool ACK = false;
    bool EnableConnectProtocol = false;
    bool EnablePush = true;
    std::uint32_t HeaderTableSize = 4096;
    std::uint32_t InitialWindowSize = 65535;
    std::uint32_t MaxConcurrentStreams = 2147483647;
    std::uint32_t MaxFrameSize = 16384;
    std::uint32_t MaxHeaderListSize = 2147483647;
    bool operator==(const TqelHTTP2_Frame_Settings&) const = default;
};

struct TqelHTTP2_Frame_PushPromise : TqelHTTP2_Frame_Base {
    bool EndHeaders = false;
    bool Padded = false;
    std::uint8_t PadLength = 0;
    std::uint32_t PromisedStreamid = 0;
    std::vector<std::uint8_t> HeaderBlockFragment;
    TqelHTTP2HeaderList Headers;
    bool operator==(const TqelHTTP2_Frame_PushPromise&) const = default;

    Th2Methods Method() const { return HeaderMethod(Headers); }
    std::string URL() const { return HeaderValue(Headers, ":path"); }
};

using TqelHTTP2PingPayload = std::array<std::uint8_t, 8>;

struct TqelHTTP2_Frame_Ping : TqelHTTP2_Frame_Base {
    bool ACK = false;
    TqelHTTP2PingPayload PayLoad{};
    bool operator==(const TqelHTTP2_Frame_Ping&) const = default;
};

struct TqelHTTP2_Frame_GoAway : TqelHTTP2_Frame_Base {
    std::string AdditionalDebugData; // octets as sent
    std::uint32_t ErrorCode = 0;
    std::uint32_t LastStreamid = 0;
    bool operator==(const TqelHTTP2_Frame_GoAway&) const = default;
};

struct TqelHTTP2_Frame_WindowUpdate : TqelHTTP2_Frame_Base {
    std::int32_t WindowSizeIncrement = 0;
    bool operator==(const TqelHTTP2_Frame_WindowUpdate&) const = default;
};

struct TqelHTTP2_Frame_Continuation : TqelHTTP2_Frame_Base {
    bool EndHeaders = false;
    std::vector<std::uint8_t> PayLoad; // the header block fragment
    bool operator==(const TqelHTTP2_Frame_Continuation&) const = default;
};

// Any frame; the alternative's index is its Th2FrameType.
using TqelHTTP2AnyFrame =
    std::variant<TqelHTTP2_Frame_Data, TqelHTTP2_Frame_Headers, TqelHTTP2_Frame_Priority, TqelHTTP2_Frame_RSTStream,
                 TqelHTTP2_Frame_Settings, TqelHTTP2_Frame_PushPromise, TqelHTTP2_Frame_Ping, TqelHTTP2_Frame_GoAway,
                 TqelHTTP2_Frame_WindowUpdate, TqelHTTP2_Frame_Continuation>;

inline Th2FrameType FrameTypeOf(const TqelHTTP2AnyFrame& aFrame) { return static_cast<Th2FrameType>(aFrame.index()); }

// Write roles number their streams 1, 3, 5, ...; read roles (a server's pushed streams) 2, 4, 6, ...
class TqelHTTP2_StreamIdentifierCounter {
public:
    explicit TqelHTTP2_StreamIdentifierCounter(Th2FrameRole aFrameRole) : FFrameRole(aFrameRole) {}
    // 0 once identifiers are used up (past 2^31 - 1): the connection has to end.
    std::uint32_t GetNewIdentifier();

private:
    std::uint32_t FNewStreamIdentifier = 0;
    Th2FrameRole FFrameRole;
};

// ---- Reading -----------------------------------------------------------------------------------

// Checks that need only the header: payload lengths a type cannot have.
std::optional<TqelHTTP2Error> CheckPayloadLength(const TqelHTTP2FrameHeader& aHeader);
// Fills aFrame from a frame's header and whole payload: flags, checks, then fields. The payload
// is taken over (no copy for an unpadded DATA frame). Header blocks are not decoded here. A frame
// of unknown type carries nothing to read and leaves aFrame as it was.
std::optional<TqelHTTP2Error> ReadFrame(const TqelHTTP2FrameHeader& aHeader, std::vector<std::uint8_t>&& aPayload,
                                        TqelHTTP2AnyFrame& aFrame);

// ---- Writing -----------------------------------------------------------------------------------

// The generic writer: frames of aFrameType carrying aPayload from aOffset, at most 16384 octets
// each, aFlags on all but the frame that ends the payload, which gets aLastFlags. With aLimit
// above 0 it writes frames until aLimit octets are out or the payload ends; otherwise exactly one
// frame. aOffset moves past what was written; returns the octets still unsent.
std::size_t WriteFrames(std::vector<std::uint8_t>& aOut, Th2FrameType aFrameType, std::uint8_t aLastFlags,
                        std::uint8_t aFlags, std::uint32_t aStreamIdentifier, std::span<const std::uint8_t> aPayload,
                        std::size_t& aOffset, std::int64_t aLimit);

// DATA frames for aFrame.Data from aOffset within the flow-control window aWindow (the frames'
// payload octets, padding included, never exceed it). When padded, the padding goes on the frame
// that ends the data; END_STREAM too. A zero-length frame that ends the stream needs no window.
// Returns the data octets still unsent.
std::size_t WriteDataFrames(const TqelHTTP2_Frame_Data& aFrame, std::size_t& aOffset, std::int64_t aWindow,
                            std::vector<std::uint8_t>& aOut);

// HEADERS (or PUSH_PROMISE) with the frame's HeaderBlockFragment; a block longer than one frame
// continues in CONTINUATION frames, END_HEADERS (when set) on the last of them.
void WriteFrame(const TqelHTTP2_Frame_Headers& aFrame, std::vector<std::uint8_t>& aOut);
void WriteFrame(const TqelHTTP2_Frame_PushPromise& aFrame, std::vector<std::uint8_t>& aOut);
void WriteFrame(const TqelHTTP2_Frame_Priority& aFrame, std::vector<std::uint8_t>& aOut);
void WriteFrame(const TqelHTTP2_Frame_RSTStream& aFrame, std::vector<std::uint8_t>& aOut);
// The values that differ from the defaults; an ACK has none.
void WriteFrame(const TqelHTTP2_Frame_Settings& aFrame, std::vector<std::uint8_t>& aOut);
void WriteFrame(const TqelHTTP2_Frame_Ping& aFrame, std::vector<std::uint8_t>& aOut);
void WriteFrame(const TqelHTTP2_Frame_GoAway& aFrame, std::vector<std::uint8_t>& aOut);
void WriteFrame(const TqelHTTP2_Frame_WindowUpdate& aFrame, std::vector<std::uint8_t>& aOut);
void WriteFrame(const TqelHTTP2_Frame_Continuation& aFrame, std::vector<std::uint8_t>& aOut);
// Any frame; DATA goes out whole, without a window.
void WriteFrame(const TqelHTTP2AnyFrame& aFrame, std::vector<std::uint8_t>& aOut);

// Encodes Headers into HeaderBlockFragment with the writing side's encoder (its table-size
// step first).
void EncodeHeaders(TqelHTTP2_HPACK& aEncoder, TqelHTTP2_Frame_Headers& aFrame);
void EncodeHeaders(TqelHTTP2_HPACK& aEncoder, TqelHTTP2_Frame_PushPromise& aFrame);

} // namespace qel

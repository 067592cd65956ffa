#pragma once
// Hixie-76 framing without I/O: a text frame is 0x00, UTF-8 bytes, 0xFF; a close is 0xFF 0x00.
// The reader is a byte-driven state machine the connection feeds; the writer builds frame bytes.
// There are no binary frames, no fragments and no close codes in this dialect.
#include "qelWebSocket_Frame.h"

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace qel {

// Kinds the writer knows; any other kind writes nothing.
inline constexpr std::int32_t kHixie76TextKind = 1;
inline constexpr std::int32_t kHixie76CloseKind = 3;

// The bytes of one frame of aKind: a text frame carrying aText, or a close frame (aText unused).
std::vector<std::uint8_t> BuildHixie76Frame(std::string_view aText, std::int32_t aKind);

enum TqelHixie76ReadEvent : std::uint8_t {
    hxNone,  // everything given was taken; nothing completed yet
    hxText,  // a whole text frame
    hxClose, // the peer's close frame
    hxError, // the frame being gathered grew past the maximum
};

struct TqelHixie76ReadResult {
    TqelHixie76ReadEvent Event = hxNone;
    // hxText: the frame's bytes as sent (not yet decoded), owned by the reader and valid until
    // the next Put. An empty frame (0x00 0xFF) gives an empty payload.
    const std::vector<std::uint8_t>* Payload = nullptr;
    std::string_view Error; // hxError: the text to report
};

enum TqelHixie76ReaderState : std::uint8_t {
    hsBetweenFrames, // looking for 0x00 (text) or 0xFF (close); anything else is skipped
    hsInText,        // gathering text bytes until 0xFF
    hsAfterFF,       // a 0xFF between frames; the byte after it decides (0x00: close)
};

class TqelHixie76Reader {
public:
    explicit TqelHixie76Reader(std::int64_t aMaxMessageSize = kWSDefaultMaxMessageSize)
        : FMaxMessageSize(aMaxMessageSize)
    {
    }

    // A text frame whose gathered bytes exceed this fails the reader.
    void SetMaxMessageSize(std::int64_t aValue) { FMaxMessageSize = aValue; }

    // Takes bytes until something completes or the bytes run out; returns how many it took.
    // After hxError the reader stays failed: later calls take nothing and report it again.
    std::size_t Put(std::span<const std::uint8_t> aBytes, TqelHixie76ReadResult& aResult);

    TqelHixie76ReaderState State() const { return FState; }
    bool Failed() const { return FFailed; }
    // Text bytes of the open frame gathered so far.
    std::size_t Gathered() const { return FDelivered ? 0 : FStream.size(); }

private:
    std::size_t OnTextBytes(std::span<const std::uint8_t> aBytes, TqelHixie76ReadResult& aResult);
    void OnFramingByte(std::uint8_t aByte, TqelHixie76ReadResult& aResult);
    void Fail(TqelHixie76ReadResult& aResult);
    void ReleaseDelivered();

    TqelHixie76ReaderState FState = hsBetweenFrames;
    std::vector<std::uint8_t> FStream; // text bytes of the open frame
    bool FDelivered = false;           // FStream was handed out and is cleared on the next Put
    bool FFailed = false;
    std::int64_t FMaxMessageSize;
};

} // namespace qel

#pragma once
// A connection's compression extensions: the settings it copies from its server, what the
// opening handshake negotiated, and the compression of the frames it reads and writes.
#include "qelWebSocket_Extension_DeflateFrame.h"
#include "qelWebSocket_Extension_PerMessage_Deflate.h"
#include "qelWebSocket_Frame.h"

#include <atomic>
#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace qel {

// A failed compression; the writer reports it inside its own message.
inline constexpr std::string_view kWSErrInflatingFrame = "Error Inflating Frame.";

class TqelWSExtensions final : public TqelWSPayloadDecoder {
public:
    TqelWSExtensions() = default;
    TqelWSExtensions(const TqelWSExtensions&) = delete;
    TqelWSExtensions& operator=(const TqelWSExtensions&) = delete;

    TqelWSExtension_DeflateFrame& DeflateFrame() { return FDeflateFrame; }
    const TqelWSExtension_DeflateFrame& DeflateFrame() const { return FDeflateFrame; }
    TqelWSExtension_PerMessage_Deflate& PerMessage_Deflate() { return FPerMessage_Deflate; }
    const TqelWSExtension_PerMessage_Deflate& PerMessage_Deflate() const { return FPerMessage_Deflate; }
    std::vector<std::string> List() const { return GetList(); }
    bool ExtensionNegotiated() const { return FExtensionNegotiated.load(); }
    // Either extension is active.
    bool Compression() const { return FPerMessage_Deflate.Active() || FDeflateFrame.Active(); }
    TwsApplicationMode Mode() const { return FMode; }
    // Sets the mode of both extensions too.
    void SetMode(TwsApplicationMode aValue);
    // The copy a connection takes of its server's settings: the mode and both extensions'.
    void Assign(const TqelWSExtensions& aSource);

    // Negotiates from the request's "Sec-WebSocket-Extensions" value. Throws when a window
    // size in it is refused.
    void DecodeExtensions(const std::string& aExtensions);
    // Appends the response lines (server) or the offers (client).
    void WriteHeader(std::vector<std::string>& aHeader) const;
    // The active names, "permessage-deflate" first.
    std::vector<std::string> GetList() const;

    // Reading, on the reader thread only.
    bool CompressesFrames() const override { return FDeflateFrame.Active(); }
    void DecodeHeader(std::uint8_t aByte) override;
    // Undoes the compression in the reverse order of WriteStream: each frame's own first,
    // then the message's.
    TqelWSDecodeResult ReadStream(std::span<const std::uint8_t> aPayload, bool aFrameRSV1, bool aFinal,
                                  std::vector<std::uint8_t>& aOut, std::size_t aLimit) override;

    // Writing, under the connection's main lock, in the order the frames go out.
    // RSV1 for an outgoing data frame: permessage-deflate marks only a message's first frame
    // (RFC 7692 section 6.1), deflate-frame every frame.
    void EncodeHeader(std::uint8_t& aByte, bool aFirstFrame);
    // Compresses one outgoing data frame into aOut (aFinalFrame ends the message). Throws
    // TqelWSException with kWSErrInflatingFrame when compression fails.
    void WriteStream(std::span<const std::uint8_t> aPayload, bool aFinalFrame, std::vector<std::uint8_t>& aOut);

    // Frees the zlib state of the directions not used since aUnusedSince; a busy connection
    // keeps its streams, an idle one only the histories. Call under the main lock, on the
    // reader thread.
    void ReleaseIdle(std::chrono::steady_clock::time_point aUnusedSince);
    bool HoldsStreams() const { return FPerMessage_Deflate.HoldsStreams() || FDeflateFrame.HoldsStreams(); }

private:
    std::atomic<bool> FExtensionNegotiated{false};
    TqelWSExtension_DeflateFrame FDeflateFrame;
    TwsApplicationMode FMode = appNone;
    TqelWSExtension_PerMessage_Deflate FPerMessage_Deflate;
};

} // namespace qel

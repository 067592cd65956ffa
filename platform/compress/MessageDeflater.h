#pragma once
// Messages compressed the way WebSocket deflate extensions frame them (RFC 7692 section 7.2.1):
// one raw deflate stream, each message ending with a sync flush whose empty stored block
// (00 00 FF FF) is left off. The zlib state exists only while in use: Release frees it and
// keeps the history, so an idle sender holds at most one window of bytes.
#include "platform/compress/RawDeflater.h"
#include "platform/compress/ReleasableStream.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace qel::platform::compress {

class MessageDeflater : public ReleasableStream<RawDeflater, DeflateSettings> {
public:
    // aContextTakeover: a message may refer to earlier messages; else each stands alone.
    MessageDeflater(const DeflateSettings& aSettings, bool aContextTakeover);

    // Appends the compressed form of one piece of a message; aEndOfMessage marks its last
    // piece. An empty last piece is the single byte 00: the head of an empty stored block whose
    // lengths the receiver puts back. Never a final block (03 00): a receiver that appends the
    // four bytes behind a final block, as Chromium does, fails on the next message. Throws
    // CompressError.
    void Compress(std::span<const std::uint8_t> aPiece, bool aEndOfMessage, std::vector<std::uint8_t>& aOut);
};

} // namespace qel::platform::compress

#pragma once
// The receiving side of MessageDeflater: raw inflate of messages whose last piece lacks the
// sync flush's empty stored block. The zlib state exists only while in use: Release frees it
// and keeps the history (at most one window).
#include "platform/compress/RawInflater.h"
#include "platform/compress/ReleasableStream.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace qel::platform::compress {

class MessageInflater : public ReleasableStream<RawInflater, int> {
public:
    // aWindowBits: the largest window the sender may use; aContextTakeover: its messages may
    // refer to earlier ones.
    MessageInflater(int aWindowBits, bool aContextTakeover);

    // Appends the plain bytes of one piece of a message to aOut, never past aLimit bytes.
    // Done when all is well; TooBig and Corrupt leave the stream dropped (with its history).
    // Throws CompressError when no stream can be set up.
    InflateResult Decompress(std::span<const std::uint8_t> aPiece, bool aEndOfMessage,
                             std::vector<std::uint8_t>& aOut, std::size_t aLimit);
private:
    // Inflates the whole piece; a final block ends one stream and the rest starts the next.
    InflateResult InflateAll(std::span<const std::uint8_t> aInput, std::vector<std::uint8_t>& aOut,
                             std::size_t aLimit);

    bool FEndedWithFinalBlock = false;
};

} // namespace qel::platform::compress

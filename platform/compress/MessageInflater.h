#pragma once
// The receiving side of MessageDeflater: raw inflate of messages whose last piece lacks the
// sync flush's empty stored block. The zlib state exists only while in use: Release frees it
// and keeps the history (at most one window).
#include "platform/compress/RawInflater.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace qel::platform::compress {

class MessageInflater {
public:
    // aWindowBits: the largest window the sender may use; aContextTakeover: its messages may
    // refer to earlier ones.
    MessageInflater(int aWindowBits, bool aContextTakeover);

    // Appends the plain bytes of one piece of a message to aOut, never past aLimit bytes.
    // Done when all is well; TooBig and Corrupt leave the stream dropped (with its history).
    // Throws CompressError when no stream can be set up.
    InflateResult Decompress(std::span<const std::uint8_t> aPiece, bool aEndOfMessage,
                             std::vector<std::uint8_t>& aOut, std::size_t aLimit);
    // Frees the zlib state unless a message is under way; true when nothing but the history is
    // held afterwards.
    bool Release();
    std::chrono::steady_clock::time_point LastUse() const { return FLastUse; }
    bool HoldsStream() const { return FStream != nullptr; }
    std::size_t HistorySize() const { return FHistory.size(); }

private:
    RawInflater& Stream();
    // Inflates the whole piece; a final block ends one stream and the rest starts the next.
    InflateResult InflateAll(std::span<const std::uint8_t> aInput, std::vector<std::uint8_t>& aOut,
                             std::size_t aLimit);

    int FWindowBits;
    bool FContextTakeover;
    std::unique_ptr<RawInflater> FStream;
    std::vector<std::uint8_t> FHistory; // only while released
    bool FInMessage = false;
    bool FEndedWithFinalBlock = false;
    std::chrono::steady_clock::time_point FLastUse{};
};

} // namespace qel::platform::compress

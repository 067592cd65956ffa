#pragma once
// Raw inflate (RFC 1951) on zlib, with a preset history and a cap on the output.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace qel::platform::compress {

enum class InflateStatus {
    Done,      // all input taken; the output holds everything it yields so far
    StreamEnd, // a final block ended the stream; Consumed says where
    TooBig,    // the output would grow past the cap
    Corrupt,   // not deflate data (Message says why)
};

struct InflateResult {
    InflateStatus Status = InflateStatus::Done;
    std::size_t Consumed = 0; // input bytes taken
    std::string Message;      // zlib's text for Corrupt
};

class RawInflater {
public:
    // aWindowBits 8 to 15: the largest window the peer may refer to. Throws CompressError.
    explicit RawInflater(int aWindowBits);
    ~RawInflater();
    RawInflater(const RawInflater&) = delete;
    RawInflater& operator=(const RawInflater&) = delete;

    // Earlier plain bytes the input may refer to; only the window's worth at the end counts.
    void SetDictionary(std::span<const std::uint8_t> aHistory);
    // Appends the plain bytes of aInput to aOut, never letting aOut pass aLimit bytes (nor
    // reserving past it). After TooBig or Corrupt the stream is unusable until Reset.
    InflateResult Inflate(std::span<const std::uint8_t> aInput, std::vector<std::uint8_t>& aOut, std::size_t aLimit);
    // Starts a new stream that refers to nothing earlier.
    void Reset();
    // Starts a new stream that may still refer to the bytes the last one produced.
    void ResetKeepHistory();
    // The plain bytes later input may refer to (at most the window).
    std::vector<std::uint8_t> History() const;

private:
    struct Stream;
    std::unique_ptr<Stream> FStream;
};

} // namespace qel::platform::compress

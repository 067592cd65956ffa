#pragma once
// Raw deflate (RFC 1951, no zlib or gzip wrapper) on zlib, with a preset history.
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace qel::platform::compress {

struct DeflateSettings {
    int Level = -1;       // 0 to 9; -1 is zlib's default
    int WindowBits = 15;  // 8 to 15: a window of 2^WindowBits bytes
    int MemLevel = 8;     // 1 to 9: more memory, faster and better
};

enum class DeflateFlush {
    Sync,   // ends at a byte boundary with an empty stored block (00 00 FF FF); the stream goes on
    Finish, // ends the stream with a final block
};

class RawDeflater {
public:
    // Throws CompressError when zlib refuses the settings or has no memory.
    explicit RawDeflater(const DeflateSettings& aSettings);
    ~RawDeflater();
    RawDeflater(const RawDeflater&) = delete;
    RawDeflater& operator=(const RawDeflater&) = delete;

    // Earlier plain bytes the next output may refer to; only the window's worth at the end counts.
    void SetDictionary(std::span<const std::uint8_t> aHistory);
    // Appends the compressed form of aInput to aOut. A Sync flush with no input right after
    // another one appends nothing.
    void Compress(std::span<const std::uint8_t> aInput, DeflateFlush aFlush, std::vector<std::uint8_t>& aOut);
    // Starts a new stream that refers to nothing earlier; the memory stays.
    void Reset();
    // The plain bytes the next output may refer to (at most the window).
    std::vector<std::uint8_t> History() const;

private:
    struct Stream;
    std::unique_ptr<Stream> FStream;
};

} // namespace qel::platform::compress

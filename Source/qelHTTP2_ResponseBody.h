#pragma once
// The body of an HTTP/2 response as it waits for send windows: octets in memory, or a file read
// piece by piece as the peer grants room, so a large file never sits whole in memory.
#include "platform/core/Stream.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <vector>

namespace qel {

class TqelHTTP2_ResponseBody {
public:
    explicit TqelHTTP2_ResponseBody(std::vector<std::uint8_t> aBytes);
    // Throws std::runtime_error when the file cannot be read.
    explicit TqelHTTP2_ResponseBody(const std::filesystem::path& aFile);
    // Content already open (a file, or bytes in memory); read from its start.
    explicit TqelHTTP2_ResponseBody(std::shared_ptr<platform::core::Stream> aFile);

    std::uint64_t Length() const { return FLength; }
    std::uint64_t Remaining() const { return FLength - FSent; }
    bool Done() const { return FSent >= FLength; }
    // Appends the next octets to aOut, at most aMax; fewer only at the end (or when the file
    // shrank, which ends it). Returns how many.
    std::size_t AppendTo(std::vector<std::uint8_t>& aOut, std::size_t aMax);

private:
    std::vector<std::uint8_t> FBytes;
    std::shared_ptr<platform::core::Stream> FFile;
    std::uint64_t FLength = 0;
    std::uint64_t FSent = 0;
};

} // namespace qel

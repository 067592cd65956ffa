#include "qelHTTP2_ResponseBody.h"

#include <algorithm>
#include <stdexcept>
#include <string>

namespace qel {

TqelHTTP2_ResponseBody::TqelHTTP2_ResponseBody(std::vector<std::uint8_t> aBytes)
    : FBytes(std::move(aBytes)), FLength(FBytes.size())
{
}

TqelHTTP2_ResponseBody::TqelHTTP2_ResponseBody(const std::filesystem::path& aFile)
    : FFile(aFile, std::ios::binary), FFromFile(true)
{
    std::error_code ec;
    const auto size = std::filesystem::file_size(aFile, ec);
    if (!FFile || ec)
        throw std::runtime_error(std::string(kH2BodyFileText) + aFile.string());
    FLength = size;
}

std::span<const std::uint8_t> TqelHTTP2_ResponseBody::Next(std::size_t aMax)
{
    const auto take = static_cast<std::size_t>(std::min<std::uint64_t>(aMax, Remaining()));
    if (!FFromFile) {
        std::span<const std::uint8_t> piece(FBytes.data() + FSent, take);
        FSent += take;
        return piece;
    }
    FChunk.resize(take);
    FFile.read(reinterpret_cast<char*>(FChunk.data()), static_cast<std::streamsize>(take));
    const auto got = static_cast<std::size_t>(std::max<std::streamsize>(0, FFile.gcount()));
    FChunk.resize(got);
    FSent = got < take ? FLength : FSent + got; // a file that shrank ends here
    return FChunk;
}

} // namespace qel

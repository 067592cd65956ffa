#include "qelHTTP_MultipartFormData.h"

#include "platform/core/AtomicFileWriter.h"
#include "platform/core/FolderHandle.h"
#include "platform/http/MultipartScanner.h"
#include "platform/http/UploadFileName.h"

#include <algorithm>
#include <stdexcept>
#include <vector>

namespace qel {

namespace http = platform::http;
using platform::core::Stream;

namespace {

constexpr std::string_view kUploadEndedEarlyText = "Upload data ended early";

// Copies [aStart, aEnd) of the stream into a new file that replaces aName only when whole.
void StoreFile(const platform::core::FolderHandle& aFolder, const std::string& aName, Stream& aStream,
               std::uint64_t aStart, std::uint64_t aEnd, std::span<std::uint8_t> aBuffer)
{
    platform::core::AtomicFileWriter file(aFolder, aName);
    for (std::uint64_t at = aStart; at < aEnd;) {
        const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(aBuffer.size(), aEnd - at));
        const std::size_t got = aStream.ReadAt(at, aBuffer.first(want));
        if (got == 0)
            throw std::runtime_error(std::string(kUploadEndedEarlyText));
        file.Write(aBuffer.first(got));
        at += got;
    }
    file.Commit();
}

} // namespace

void TqelHTTPMultipartFormDataDecoder::ExtractFiles(Stream& aStream, const std::string& aBoundary,
                                                    const std::string& aPath)
{
    if (!http::IsUsableBoundary(aBoundary))
        return; // no separator can be found, so there is no file
    const platform::core::FolderHandle folder(aPath.empty() ? std::string(".") : aPath);
    http::MultipartScanner scanner(aBoundary);
    const std::size_t blockSize =
        std::max<std::size_t>(static_cast<std::size_t>(std::max<std::int32_t>(FReadBlockSize, 0)),
                              2 * scanner.MinimumInput());
    std::vector<std::uint8_t> block(blockSize);
    for (;;) {
        // Each block starts where the scanner stopped, so a delimiter cut by the previous
        // block's end is read whole.
        const std::uint64_t start = scanner.Position();
        std::span<const std::uint8_t> rest(block.data(), aStream.ReadAt(start, block));
        http::MultipartResult result;
        while (!rest.empty()) {
            const std::size_t used = scanner.Put(rest, result);
            rest = rest.subspan(used);
            if (result.Event == http::MultipartEvent::Closed)
                return;
            if (result.Event == http::MultipartEvent::PartEnd) {
                if (const auto name = http::SafeUploadName(result.FileName)) {
                    StoreFile(folder, *name, aStream, result.DataStart, result.DataEnd, block);
                    break; // the block now holds file data: read on from the scanner's position
                }
            }
            if (used == 0 && result.Event == http::MultipartEvent::None)
                break;
        }
        if (scanner.Position() == start)
            return; // the end of the stream, short of a delimiter
    }
}

} // namespace qel

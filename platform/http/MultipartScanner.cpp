/*
 * Splits a multipart stream into parts piece by piece, reporting at most one event per call. Put
 * handles the bytes according to FState and returns how many it used; the caller must offer the
 * rest again, followed by newer data, and a return of 0 means more is needed. Part data is not
 * copied: FPosition counts the bytes used so far, and DataStart and DataEnd are offsets in that
 * count. After the closing delimiter, or with an unusable boundary, input is consumed without an
 * event.
 */
#include "platform/http/MultipartScanner.h"

#include "platform/http/HeaderParameters.h"
#include "platform/http/UploadFileName.h"

#include <algorithm>

namespace qel::platform::http {

namespace {

// Ends a part's headers; its first CR LF may be the one that ends the delimiter line.
constexpr std::string_view kBlankLine = "\r\n\r\n";

std::string_view AsText(std::span<const std::uint8_t> data)
{
    return {reinterpret_cast<const char*>(data.data()), data.size()};
}

} // namespace

bool IsUsableBoundary(std::string_view boundary)
{
    return !boundary.empty() && boundary.size() <= kMaxBoundaryLength;
}

std::string MultipartBoundary(std::string_view contentType)
{
    return HeaderParameter(contentType, "boundary").value_or("");
}

// FSearcher keeps iterators into FDelimiter, so that string must not change once it is built.
MultipartScanner::MultipartScanner(std::string_view boundary, std::size_t maxHeaderSize)
    : FDelimiter("\r\n--" + std::string(boundary)), FMaxHeaderSize(maxHeaderSize),
      FSearcher(FDelimiter.cbegin(), FDelimiter.cend())
{
    if (!IsUsableBoundary(boundary))
        FState = State::Inert;
}

std::size_t MultipartScanner::Put(std::span<const std::uint8_t> data, MultipartResult& result)
{
    result = {};
    switch (FState) {
    case State::Preamble:
    case State::Data:
    case State::SkipData:
        return ScanForDelimiter(data, result);
    case State::AfterDelimiter:
        return AfterDelimiter(data, result);
    case State::Headers:
        return ScanHeaders(data, result);
    case State::Closed:
    case State::Inert:
        break;
    }
    return Advance(data.size()); // after the closing delimiter (or without one to find): ignored
}

std::size_t MultipartScanner::FindDelimiter(std::string_view text) const
{
    const auto found = std::search(text.begin(), text.end(), FSearcher);
    return found == text.end() ? std::string_view::npos : static_cast<std::size_t>(found - text.begin());
}

std::size_t MultipartScanner::ScanForDelimiter(std::span<const std::uint8_t> data, MultipartResult& result)
{
    const std::string_view text = AsText(data);
    // A delimiter right at the start of a part's data has no CR LF of its own, since the blank
    // line already used it. The match is made without those two bytes, and such an empty part ends
    // with DataStart equal to DataEnd.
    if (FAtLineStart) {
        const std::string_view dashBoundary = std::string_view(FDelimiter).substr(2);
        const std::size_t n = std::min(text.size(), dashBoundary.size());
        if (text.substr(0, n) != dashBoundary.substr(0, n))
            FAtLineStart = false;
        else if (n < dashBoundary.size())
            return 0; // may still turn out to be a delimiter
        else
            return DelimiterFound(0, n, result);
    }
    const std::size_t at = FindDelimiter(text);
    if (at != std::string_view::npos)
        return DelimiterFound(at, FDelimiter.size(), result);
    // The last bytes could begin a delimiter that the next call completes.
    return Advance(text.size() - std::min(text.size(), FDelimiter.size() - 1));
}

std::size_t MultipartScanner::DelimiterFound(std::size_t at, std::size_t length, MultipartResult& result)
{
    // The end leaves out the delimiter's CR LF and must be computed before Advance moves
    // FPosition.
    if (FState == State::Data) {
        result.Event = MultipartEvent::PartEnd;
        result.FileName = FFileName;
        result.DataStart = FDataStart;
        result.DataEnd = FPosition + at;
    }
    FState = State::AfterDelimiter;
    FAtLineStart = false;
    return Advance(at + length);
}

std::size_t MultipartScanner::AfterDelimiter(std::span<const std::uint8_t> data, MultipartResult& result)
{
    // A single "-" may be the first half of the closing "--", so the decision waits for the next
    // byte.
    if (data.empty() || (data.size() == 1 && data[0] == '-'))
        return 0;
    if (data[0] == '-' && data[1] == '-') {
        FState = State::Closed;
        result.Event = MultipartEvent::Closed;
        return Advance(2);
    }
    // Nothing is consumed here: the CR LF ending the delimiter line is still needed by kBlankLine,
    // which is how a part without headers is matched.
    FState = State::Headers;
    FHeaderText.clear();
    FHeaderTooLong = false;
    return ScanHeaders(data, result);
}

std::size_t MultipartScanner::ScanHeaders(std::span<const std::uint8_t> data, MultipartResult& result)
{
    const std::string_view text = AsText(data);
    const std::size_t end = text.find(kBlankLine);
    const std::size_t delimiter = FindDelimiter(text);
    if (delimiter != std::string_view::npos && (end == std::string_view::npos || delimiter < end)) {
        // A delimiter before the blank line: the part has no usable head.
        result.Event = MultipartEvent::PartSkipped;
        FState = State::AfterDelimiter;
        return Advance(delimiter + FDelimiter.size());
    }
    if (end == std::string_view::npos) {
        // The shortest delimiter has 5 bytes, so a tail of at least 4 is held back when there is
        // that much, enough to catch a blank line split between calls too.
        const std::size_t used = text.size() - std::min(text.size(), FDelimiter.size() - 1);
        KeepHeaderText(text.substr(0, used));
        return Advance(used);
    }
    const std::size_t used = end + kBlankLine.size();
    KeepHeaderText(text.substr(0, used));
    FDataStart = FPosition + used;
    FAtLineStart = true;
    if (FHeaderTooLong) {
        result.Event = MultipartEvent::PartSkipped;
        FState = State::SkipData;
    } else {
        FFileName = FileNameFromPartHeaders(FHeaderText);
        result.Event = MultipartEvent::PartStart;
        result.FileName = FFileName;
        FState = State::Data;
    }
    return Advance(used);
}

void MultipartScanner::KeepHeaderText(std::string_view bytes)
{
    if (FHeaderTooLong)
        return;
    // Past the limit the text is dropped, but scanning goes on to the blank line, where the part
    // is reported as skipped.
    if (FHeaderText.size() + bytes.size() > FMaxHeaderSize) {
        FHeaderTooLong = true;
        FHeaderText.clear();
        return;
    }
    FHeaderText.append(bytes);
}

std::size_t MultipartScanner::Advance(std::size_t used)
{
    FPosition += used;
    return used;
}

} // namespace qel::platform::http

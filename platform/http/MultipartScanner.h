#pragma once
// Sans-I/O reader of a multipart/form-data body (RFC 2046 section 5.1.1, RFC 7578): finds the
// delimiters and each part's headers and says where each part's data lies in the body; the
// data itself is never copied, only one part's header text is kept.
//   used = scanner.Put(bytes, result);   // bytes are the body from scanner.Position() on
// Put may leave the last few bytes unused (they could begin a delimiter): give them again,
// followed by more, in the next call. A delimiter split across two calls is found that way.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

namespace qel::platform::http {

enum class MultipartEvent {
    None,
    PartStart,   // a part's headers are complete
    PartEnd,     // the next delimiter ended a part: its data range is known
    PartSkipped, // a part whose headers are too long or never end; its data is not reported
    Closed,      // the closing delimiter: nothing after it is looked at
};

struct MultipartResult {
    MultipartEvent Event = MultipartEvent::None;
    std::string FileName;          // PartStart, PartEnd: the part's file name, "" for a plain field
    std::uint64_t DataStart = 0;   // PartEnd: the data is [DataStart, DataEnd) of the body
    std::uint64_t DataEnd = 0;
};

// One part's header text may take this much; a part with more is skipped.
inline constexpr std::size_t kMaxPartHeaderSize = 16 * 1024;
// RFC 2046 section 5.1.1: one to seventy characters.
inline constexpr std::size_t kMaxBoundaryLength = 70;

// A boundary the scanner can look for: 1 to 70 bytes.
bool IsUsableBoundary(std::string_view boundary);
// The "boundary" parameter of a Content-Type value, or empty.
std::string MultipartBoundary(std::string_view contentType);

class MultipartScanner {
public:
    // An unusable boundary gives a scanner that finds nothing.
    explicit MultipartScanner(std::string_view boundary, std::size_t maxHeaderSize = kMaxPartHeaderSize);
    MultipartScanner(const MultipartScanner&) = delete; // the searcher points into FDelimiter
    MultipartScanner& operator=(const MultipartScanner&) = delete;

    // Scans data, which starts at Position(); reports at most one event and returns how many
    // bytes it used. It uses nothing and reports nothing only when it needs more bytes than
    // given; data at least MinimumInput() long is always used in part.
    std::size_t Put(std::span<const std::uint8_t> data, MultipartResult& result);

    std::uint64_t Position() const { return FPosition; }
    bool Closed() const { return FState == State::Closed; }
    std::size_t MinimumInput() const { return FDelimiter.size(); }
    // After PartStart: the part's header text (from just after the boundary to the blank line).
    const std::string& HeaderText() const { return FHeaderText; }

private:
    enum class State { Preamble, AfterDelimiter, Headers, Data, SkipData, Closed, Inert };

    std::size_t ScanForDelimiter(std::span<const std::uint8_t> data, MultipartResult& result);
    std::size_t AfterDelimiter(std::span<const std::uint8_t> data, MultipartResult& result);
    std::size_t ScanHeaders(std::span<const std::uint8_t> data, MultipartResult& result);
    std::size_t DelimiterFound(std::size_t at, std::size_t length, MultipartResult& result);
    std::size_t FindDelimiter(std::string_view text) const;
    void KeepHeaderText(std::string_view bytes);
    std::size_t Advance(std::size_t used);

    std::string FDelimiter; // CR LF "--" boundary
    std::size_t FMaxHeaderSize;
    // Linear in the bytes searched whatever they hold, so no body makes the search slow.
    std::boyer_moore_searcher<std::string::const_iterator> FSearcher;
    State FState = State::Preamble;
    std::uint64_t FPosition = 0;
    // "--" boundary right here is a delimiter too: at the body's start, and where a part's
    // data begins (the blank line's CR LF then doubles as the delimiter's).
    bool FAtLineStart = true;
    std::string FHeaderText;
    bool FHeaderTooLong = false;
    std::string FFileName;
    std::uint64_t FDataStart = 0;
};

} // namespace qel::platform::http

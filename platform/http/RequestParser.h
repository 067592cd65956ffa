#pragma once
// Sans-I/O HTTP/1.1 request parser: takes bytes, says how many it used, never reads a socket.
//   used = parser.Put(bytes, status); input.Discard(used);
// Bytes after a complete request are not used; they start the next (pipelined) request once
// the complete one is taken.
#include "platform/http/PostStream.h"
#include "platform/http/Request.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

namespace qel::platform::http {

enum class ParseStatus { NeedMore, Complete, Error };

struct ParserOptions {
    std::size_t MaxHeaderSize = 64 * 1024;             // request line and header fields together
    std::uint64_t MaxBodySize = 16 * 1024 * 1024;      // a body kept in memory
    std::uint64_t MaxStreamedBodySize = std::numeric_limits<std::uint64_t>::max(); // a body sent to a sink
    bool ParseParams = true;    // decode query and form-urlencoded body parameters into Params
    bool KeepAliveSetting = false; // see KeepConnectionOpen
    bool MethodOverride = true; // a POST's "X-HTTP-Method" / "X-METHOD-OVERRIDE" header replaces the method
    PostStreamHook OnPostStream;
    // A tighter bound for the body of this request kept in memory, chosen from its head (what
    // an endpoint takes at most); unset or none: MaxBodySize.
    std::function<std::optional<std::uint64_t>(const Request& head)> BodyLimitFor;
};

inline constexpr std::string_view kBadRequestText = "Bad request";
inline constexpr std::string_view kHeaderTooLargeText = "Request header too large";
inline constexpr std::string_view kBodyTooLargeText = "Request body too large";
inline constexpr std::string_view kVersionNotSupportedText = "HTTP version not supported";

class RequestParser {
public:
    explicit RequestParser(ParserOptions options = {});
    ~RequestParser();
    RequestParser(const RequestParser&) = delete;
    RequestParser& operator=(const RequestParser&) = delete;

    // Parses what it can of data and returns the number of bytes used. After Complete, call
    // Take before the next Put; after Error, the connection should answer ErrorStatus and close.
    std::size_t Put(std::span<const std::uint8_t> data, ParseStatus& status);

    // The head is parsed (Current() has everything but the body).
    bool HeaderDone() const;
    const Request& Current() const;
    // Hands over the complete request and gets ready for the next one.
    Request Take();

    // The status code to answer a failed request with (400, 413, 431, 500, 501, 505), and why.
    int ErrorStatus() const;
    const std::string& ErrorText() const;
    // Once the head is parsed: the most the body may hold (what a 413 refused it for).
    std::uint64_t BodyLimit() const;

private:
    struct Impl;
    std::unique_ptr<Impl> FImpl;
};

} // namespace qel::platform::http

#pragma once
// Turns a Response into the bytes of an HTTP/1.1 answer, without touching a socket: the caller
// writes each piece Next hands out.
#include "platform/http/Response.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qel::platform::http {

struct WriterOptions {
    std::string ServerName;  // the Server field; none when empty
    bool KeepAlive = false;  // "Connection: keep-alive" or "Connection: close"
    bool HeadRequest = false; // a HEAD answer: the fields of a GET, no body (RFC 7231 section 4.3.2)
    std::optional<std::chrono::system_clock::time_point> Date; // the Date field; now when empty
};

inline constexpr std::string_view kHeaderLineBreakText = "Response header text contains a line break";
inline constexpr std::string_view kHeaderNameText = "Response header name is not a token";
inline constexpr std::string_view kBodyFileText = "Cannot open response body file: ";

class ResponseWriter {
public:
    // Throws std::invalid_argument for field text that would break the head (a line break, a
    // name that is not a token) and std::runtime_error when BodyFile cannot be opened.
    ResponseWriter(Response response, const WriterOptions& options);

    // The next piece to write (the head first, then the body in pieces of at most maxChunk
    // bytes); false once everything was handed out.
    bool Next(std::vector<std::uint8_t>& out, std::size_t maxChunk = 64 * 1024);
    std::uint64_t ContentLength() const { return FLength; }

private:
    std::string BuildHead(const WriterOptions& options) const;
    bool NextBodyPiece(std::vector<std::uint8_t>& out, std::size_t maxChunk);

    Response FResponse;
    std::shared_ptr<core::Stream> FFile;
    std::uint64_t FLength = 0;
    std::uint64_t FSent = 0;
    bool FSendBody = true;
    bool FHeadSent = false;
    std::string FHead;
};

// The header fields of an answer of `length` body octets, in the order they are written,
// without the status line and Connection.
std::vector<HeaderField> ResponseFields(const Response& response, std::uint64_t length, const WriterOptions& options);

// The whole answer at once (a BodyFile is read completely).
std::vector<std::uint8_t> SerializeResponse(Response response, const WriterOptions& options);

// IMF-fixdate, "Sun, 06 Nov 1994 08:49:37 GMT" (RFC 7231 section 7.1.1.1).
std::string FormatHttpDate(std::chrono::system_clock::time_point when);

} // namespace qel::platform::http

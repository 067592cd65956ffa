#pragma once
// How far the first bytes of a connection are from a request head that can be classified.
// Sans-I/O: looks at the bytes, never reads a socket.
#include "platform/http/Request.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>

namespace qel::platform::http {

// Limits a request head is held to: its size, and the time from its first byte to its end.
inline constexpr std::size_t kMaxRequestHeadSize = 64 * 1024;
inline constexpr std::chrono::milliseconds kRequestHeadDeadline{10000};
// A kept-alive connection whose next request does not begin within this is closed; a request
// whose body stops arriving for this long is given up.
inline constexpr std::chrono::milliseconds kRequestWait{30000};

enum class HeadProbe {
    Waiting,  // an HTTP/1 request head (or the HTTP/2 preface) is under way
    Complete, // an HTTP/1 request head is all there (HeadLength tells its size)
    TooLarge, // an HTTP/1 request head longer than the limit
    Other,    // not an HTTP/1 request: classified on what has arrived
};

// A request this long at most (head and body) is gathered whole before it is served.
inline constexpr std::size_t kMaxGatheredRequest = 256 * 1024;

struct HeadProbeResult {
    HeadProbe Kind = HeadProbe::Other;
    std::size_t HeadLength = 0; // through the empty line
    // When Complete: the body's length when the head gives it as a Content-Length, without a
    // transfer coding or "Expect: 100-continue" (which need an answer before the body); else 0.
    std::uint64_t DeclaredBody = 0;
    // When Complete: the head as the request parser read it (no body, no parameters).
    Request Head;
};

// "METHOD target HTTP/1.x": a line that begins an HTTP/1 request.
bool IsHTTP1RequestLine(std::string_view line);

HeadProbeResult ProbeRequestHead(std::span<const std::uint8_t> input, std::size_t maxHead = kMaxRequestHeadSize);

} // namespace qel::platform::http

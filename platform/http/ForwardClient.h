#pragma once
// Forwards a parsed request to another HTTP server (libcurl) and brings back its answer.
#include "platform/http/HeaderList.h"
#include "platform/http/Request.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qel::platform::http {

// Never copied between the client and the target, in either direction (compared without case).
inline constexpr std::array<std::string_view, 22> kForwardExcludedHeaders = {
    "Cache-control", "Connection", "Content-Version", "Content-Disposition", "Content-Encoding",
    "Content-Language", "Content-Type", "Content-Length", "Content-Range", "Date", "Last-Modified",
    "Expires", "ETag", "Pragma", "Transfer-Encoding", "Location", "Server", "Proxy-Connection",
    "WWW-Authenticate", "Proxy-Authenticate", "Accept-Patch", "Accept-Ranges"};

bool IsForwardExcludedHeader(std::string_view name);

struct ForwardOptions {
    std::string ForwardedProto = "http"; // the scheme the client used to reach us
    bool VerifyPeer = true;              // check an https target's certificate and host name
    std::string CaFile;                  // trusted roots for https targets; system default when empty
    std::chrono::milliseconds ConnectTimeout{10000};
    std::chrono::milliseconds Timeout{60000}; // the whole exchange
    std::uint64_t MaxResponseBody = 64 * 1024 * 1024; // the answer is held in memory
};

struct ForwardResult {
    bool Ok = false;
    std::int32_t Code = 0;  // the target's status; 500 when it gave none
    std::string StatusText; // the target's reason phrase
    std::string ContentType; // carried on its own: the body means nothing without it
    HeaderList Headers;      // the target's other fields, filtered
    std::vector<std::uint8_t> Body;
    std::string Error; // why the forward failed; empty when Ok
};

inline constexpr std::string_view kForwardFailedText = "Forward failed: ";
inline constexpr std::string_view kForwardTooLargeText = "Forward response too large";

// Sends request (method, body, filtered headers, X-Forwarded-For/-Host/-Proto) to url, which is
// the target's base URL followed by the request's Document. Only http and https are allowed.
ForwardResult ForwardRequest(const Request& request, const std::string& url, const ForwardOptions& options = {});

} // namespace qel::platform::http

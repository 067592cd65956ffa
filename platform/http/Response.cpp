#include "platform/http/Response.h"

#include <algorithm>
#include <array>
#include <utility>

namespace qel::platform::http {

namespace {
constexpr std::array<std::pair<std::int32_t, std::string_view>, 44> kReasons{{
    {100, "Continue"}, {101, "Switching Protocols"},
    {200, "OK"}, {201, "Created"}, {202, "Accepted"}, {203, "Non-Authoritative Information"},
    {204, "No Content"}, {205, "Reset Content"}, {206, "Partial Content"},
    {300, "Multiple Choices"}, {301, "Moved Permanently"}, {302, "Found"}, {303, "See Other"},
    {304, "Not Modified"}, {305, "Use Proxy"}, {307, "Temporary Redirect"}, {308, "Permanent Redirect"},
    {400, "Bad Request"}, {401, "Unauthorized"}, {402, "Payment Required"}, {403, "Forbidden"},
    {404, "Not Found"}, {405, "Method Not Allowed"}, {406, "Not Acceptable"},
    {407, "Proxy Authentication Required"}, {408, "Request Timeout"}, {409, "Conflict"}, {410, "Gone"},
    {411, "Length Required"}, {412, "Precondition Failed"}, {413, "Payload Too Large"},
    {414, "URI Too Long"}, {415, "Unsupported Media Type"}, {416, "Range Not Satisfiable"},
    {417, "Expectation Failed"}, {426, "Upgrade Required"}, {429, "Too Many Requests"},
    {431, "Request Header Fields Too Large"},
    {500, "Internal Server Error"}, {501, "Not Implemented"}, {502, "Bad Gateway"},
    {503, "Service Unavailable"}, {504, "Gateway Timeout"}, {505, "HTTP Version Not Supported"},
}};
} // namespace

std::string_view StatusText(std::int32_t code)
{
    const auto it = std::find_if(kReasons.begin(), kReasons.end(), [&](const auto& r) { return r.first == code; });
    return it == kReasons.end() ? std::string_view("Unknown") : it->second;
}

Response TextResponse(std::int32_t code, std::string_view text)
{
    Response r;
    r.Code = code;
    r.ContentType = "text/plain";
    r.Charset = "utf-8";
    r.SetText(text);
    return r;
}

Response ExceptionResponse(const std::exception& error)
{
    return TextResponse(500, error.what());
}

} // namespace qel::platform::http

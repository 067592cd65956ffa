#pragma once
// The record of one HTTP response before it is written.
#include "platform/core/Stream.h"
#include "platform/http/HeaderList.h"

#include <cstdint>
#include <exception>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace qel::platform::http {

struct Response {
    std::int32_t Code = 200;
    std::string StatusText;  // empty: the standard reason phrase of Code
    std::string ContentType; // empty: "text/html" when there is a body
    std::string Charset;     // appended as "; charset=" unless ContentType names one
    HeaderList Headers;      // extra fields; the writer owns Content-Length, Transfer-Encoding, Connection
    std::string AuthRealm;   // with 401, sent as a Basic challenge (RFC 7617 section 2)
    std::vector<std::uint8_t> Body;
    std::filesystem::path BodyFile; // when set, the body is this file's content instead of Body
    std::shared_ptr<core::Stream> BodyFileOpened; // BodyFile's content ready to read, when it is
    bool CloseConnection = false;   // the connection ends after this answer, keep-alive or not

    void SetText(std::string_view text) { Body.assign(text.begin(), text.end()); }
    std::string_view Text() const { return {reinterpret_cast<const char*>(Body.data()), Body.size()}; }
};

// The standard reason phrase (RFC 7231 section 6.1, RFC 6585), or "Unknown".
std::string_view StatusText(std::int32_t code);

// A plain-text answer in UTF-8.
Response TextResponse(std::int32_t code, std::string_view text);

// What a handler's exception becomes: status 500 with the exception's message as the body.
// Plain text, so a message that echoes request data is never run as markup.
Response ExceptionResponse(const std::exception& error);

} // namespace qel::platform::http

#pragma once
// Content types by file-name extension.
#include <string_view>

namespace qel::platform::http {

inline constexpr std::string_view kDefaultMimeType = "application/octet-stream";

// The content type for a file name or path; extensions compare without case; unknown or
// missing extensions give kDefaultMimeType.
std::string_view MimeTypeForFile(std::string_view fileName);

} // namespace qel::platform::http

#pragma once
// The file name a multipart part carries, and the name it may be stored under.
#include <optional>
#include <string>
#include <string_view>

namespace qel::platform::http {

// The "filename" parameter of the first header line that has "filename=" (RFC 7578 section
// 4.2), with any double quotes removed; empty when the part is not a file.
std::string FileNameFromPartHeaders(std::string_view headerText);

// The name to store an upload under in the save folder: the last path component ("/" and "\"
// both separate), or nullopt when the part is to be skipped: the name has control characters,
// is empty, "." or "..", is longer than a file name may be, or ends like the server's own
// files (".qel_ps", ".qel_tmp").
std::optional<std::string> SafeUploadName(std::string_view suppliedName);

} // namespace qel::platform::http

#pragma once
// Parameters of a header value such as `form-data; name="f"; filename="a.txt"` or
// `multipart/form-data; boundary=xyz` (RFC 7231 section 3.1.1.1, RFC 2183).
#include <optional>
#include <string>
#include <string_view>

namespace qel::platform::http {

// The value of the first ";"-separated parameter of that name (compared without case), with
// the quotes of a quoted value removed (inside them a backslash keeps a following quote or
// backslash); nullopt when there is none. The text before the first ";" is not a parameter.
std::optional<std::string> HeaderParameter(std::string_view headerValue, std::string_view name);

} // namespace qel::platform::http

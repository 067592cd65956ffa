#pragma once
// Text put into an HTML document.
#include <string>
#include <string_view>

namespace qel::platform::core {

// The text with "&", "<", ">", '"' and "'" written as character references, so it can stand
// in element content and in quoted attribute values.
std::string EscapeHTML(std::string_view text);

} // namespace qel::platform::core

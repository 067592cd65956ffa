#pragma once
// Takes secrets out of text bound for a log: credentials in HTTP headers, URL credentials,
// session ids, tokens and codes in queries, forms and JSON, and anything shaped like a JWT.
#include <string>
#include <string_view>

namespace qel::platform::core {

inline constexpr std::string_view kRedacted = "[redacted]";

// The text with every secret replaced by kRedacted; line breaks and everything else unchanged.
std::string RedactSecrets(std::string_view text);

} // namespace qel::platform::core

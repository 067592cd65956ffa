#pragma once
// Percent-decoding of request targets and application/x-www-form-urlencoded parameter lists.
#include <string>
#include <string_view>
#include <vector>

namespace qel::platform::http {

struct NameValue {
    std::string Name;
    std::string Value;
};
using NameValueList = std::vector<NameValue>;

// The first value of that name (names compare exactly), or nullptr.
const std::string* FindValue(const NameValueList& list, std::string_view name);

// Decodes every "%XX" (RFC 3986 section 2.1); a "%" not followed by two hex digits stays as it is.
// With plusAsSpace, "+" becomes a blank as form encoding wants. One pass only: "%252e" gives "%2e".
std::string PercentDecode(std::string_view text, bool plusAsSpace = false);

// "a=1&b=x+y&c" into {a,1} {b,"x y"} {c,""}; empty items are skipped.
NameValueList ParseFormParams(std::string_view text);

} // namespace qel::platform::http

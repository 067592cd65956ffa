#pragma once
// Percent-coding of request targets and application/x-www-form-urlencoded parameter lists.
#include <optional>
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

// Every byte but the unreserved characters (RFC 3986 section 2.3: letters, digits, "-", ".",
// "_", "~") written as "%XX" with upper-case digits, so the text can stand as a query value.
std::string PercentEncode(std::string_view text);

// One item of a query or form text as written, nothing decoded: "a=1" is {a,1}, "c" is {c,""}.
struct RawParam {
    std::string_view Name;
    std::string_view Value;
};

// The one splitter of raw query strings and application/x-www-form-urlencoded bodies: items at
// every "&", empty ones skipped, each at its first "=". The views point into text.
std::vector<RawParam> SplitQuery(std::string_view text);

// The still-encoded value of the first item named name (ASCII letters compared without case
// when ignoreCase); nullopt when there is none.
std::optional<std::string_view> FindRawParam(std::string_view text, std::string_view name, bool ignoreCase = false);

// "a=1&b=x+y&c" into {a,1} {b,"x y"} {c,""}, names and values decoded; empty items are skipped.
NameValueList ParseFormParams(std::string_view text);

} // namespace qel::platform::http

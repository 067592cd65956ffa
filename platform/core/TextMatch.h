#pragma once
// ASCII case-insensitive comparisons and wildcard masks ("*" any run, "?" one character).
#include <string>
#include <string_view>
#include <vector>

namespace qel::platform::core {

bool SameText(std::string_view a, std::string_view b);
bool ContainsText(std::string_view text, std::string_view part);
bool StartsText(std::string_view text, std::string_view prefix);
// The whole text matches the mask; letters compare without case.
bool MatchesMask(std::string_view text, std::string_view mask);
std::string LowerCase(std::string_view text);
std::string Trim(std::string_view text);
// Every occurrence of pattern replaced by replacement, letters compared without case; left to
// right, never inside a replacement. An empty pattern changes nothing.
std::string ReplaceText(std::string_view text, std::string_view pattern, std::string_view replacement);
// Splits at every separator: no trimming, empty parts kept.
std::vector<std::string> SplitStrict(std::string_view text, char separator = ',');

} // namespace qel::platform::core

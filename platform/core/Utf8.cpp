#include "platform/core/Utf8.h"
#include <algorithm>

namespace qel::platform::core {

namespace {

bool IsAscii(std::string_view aText, std::size_t aAt)
{
    return static_cast<std::uint8_t>(aText[aAt]) < 0x80;
}

} // namespace

// The loops below look for an ASCII run only where one begins: text in other scripts goes from
// one multi-byte character to the next. Their steps are not const: GCC 12 then keeps a step in
// registers instead of building it in memory, which halves the time on such text.

std::size_t Utf8ValidPrefix(std::string_view aText)
{
    std::size_t i = 0;
    while (i < aText.size()) {
        if (IsAscii(aText, i)) {
            i += AsciiRun(aText, i);
            continue;
        }
        Utf8Step step = NextUtf8(aText, i);
        if (!step.Valid)
            return i;
        i += step.Size;
    }
    return aText.size();
}

std::string SanitizeUtf8(std::string_view aText)
{
    static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
    std::size_t i = Utf8ValidPrefix(aText);
    if (i == aText.size())
        return std::string(aText);
    std::string text;
    text.reserve(aText.size() + 8);
    text.append(aText.substr(0, i));
    while (i < aText.size()) {
        if (IsAscii(aText, i)) {
            const std::size_t run = AsciiRun(aText, i);
            text.append(aText.substr(i, run));
            i += run;
            continue;
        }
        Utf8Step step = NextUtf8(aText, i);
        if (step.Valid)
            text.append(aText.substr(i, step.Size));
        else
            text.append(kReplacement);
        i += step.Size;
    }
    return text;
}

std::size_t Utf16Length(std::string_view aText)
{
    std::size_t units = 0;
    std::size_t i = 0;
    while (i < aText.size()) {
        if (IsAscii(aText, i)) {
            const std::size_t run = AsciiRun(aText, i);
            units += run;
            i += run;
            continue;
        }
        Utf8Step step = NextUtf8(aText, i);
        units += step.Valid && step.CodePoint >= 0x10000 ? 2 : 1;
        i += step.Size;
    }
    return units;
}

std::size_t Utf16PrefixBytes(std::string_view aText, std::size_t aUnits)
{
    std::size_t units = 0;
    std::size_t i = 0;
    while (units < aUnits) {
        if (i >= aText.size())
            return std::string_view::npos;
        if (IsAscii(aText, i)) {
            const std::size_t run = std::min(AsciiRun(aText, i), aUnits - units);
            units += run;
            i += run;
            continue;
        }
        Utf8Step step = NextUtf8(aText, i);
        units += step.Valid && step.CodePoint >= 0x10000 ? 2 : 1;
        i += step.Size;
    }
    return units == aUnits ? i : std::string_view::npos;
}

} // namespace qel::platform::core

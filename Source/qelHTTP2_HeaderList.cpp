/*
 * Checks received header lists against the HTTP/2 field rules, converts between text lines and
 * entries, and reads single fields out of a list. CheckHeaderList passes each field through
 * CheckField in block order, then compares the collected pseudo-header names with the set for the
 * role; the first violation ends the check. The readers look up a name through FindHeader, so the
 * first of several equal names wins. Nothing here keeps state between calls.
 */
#include "qelHTTP2_HeaderList.h"

#include <algorithm>
#include <charconv>

namespace qel {

namespace {

bool Contains(std::span<const std::string_view> aNames, std::string_view aName)
{
    return std::find(aNames.begin(), aNames.end(), aName) != aNames.end();
}

// Works without the locale and leaves octets above 127 as they are.
char AsciiLower(char c)
{
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

std::string AsciiLower(std::string_view aText)
{
    std::string out(aText);
    std::transform(out.begin(), out.end(), out.begin(), [](char c) { return AsciiLower(c); });
    return out;
}

std::string_view Trim(std::string_view aText)
{
    const auto first = aText.find_first_not_of(" \t");
    // An all-blank text must leave here, because substr with npos as its start would throw.
    if (first == std::string_view::npos)
        return {};
    return aText.substr(first, aText.find_last_not_of(" \t") - first + 1);
}

// An optional sign, then decimal digits, the whole text, within the type's range.
template <class Int> bool ParseInteger(std::string_view aText, Int& aValue)
{
    // std::from_chars accepts a minus sign but no plus, so the plus is dropped first.
    if (!aText.empty() && aText[0] == '+')
        aText.remove_prefix(1);
    const auto end = aText.data() + aText.size();
    const auto r = std::from_chars(aText.data(), end, aValue);
    // The end check refuses "200x" although from_chars has by then stored 200, so callers must
    // test the result before using aValue.
    return !aText.empty() && r.ec == std::errc() && r.ptr == end;
}

TqelHTTP2Error ProtocolError(std::string aMessage)
{
    return {h2erPROTOCOL_ERROR, h2errGO_AWAY, 0, std::move(aMessage)};
}

bool ValidPseudoValue(std::string_view aName, std::string_view aValue)
{
    if (aName == ":method")
        return Contains(kH2MethodTexts, aValue);
    if (aName == ":scheme" || aName == ":path" || aName == ":authority")
        return !aValue.empty();
    std::int32_t status = 0;
    if (aName == ":status")
        return ParseInteger(aValue, status);
    // Unknown pseudo-header names pass here; CheckPseudoHeaders refuses them later by name.
    return true;
}

// Steps for one field, in block order.
std::optional<TqelHTTP2Error> CheckField(const TqelHTTP2_TableEntry& aField, bool& aRegularSeen)
{
    // The character sets below need their explicit length of 3, since a plain C string would end
    // at the NUL.
    const std::string_view name = aField.Name, value = aField.Value;
    // Kept out so that no line break can reach an HTTP/1 head built from these fields.
    if (name.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos ||
        value.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos)
        return ProtocolError(std::string(kH2ErrFieldCharacters));
    const bool pseudo = name.starts_with(':');
    if (pseudo && aRegularSeen)
        return ProtocolError(std::string(kH2ErrPseudoAfterRegular));
    // The flag belongs to the caller and lasts over the whole list, so one regular field bars
    // every later pseudo-header.
    aRegularSeen = aRegularSeen || !pseudo;
    // The lookup is exact; a spelling with capitals that misses it is refused by the next test.
    if (!pseudo && Contains(kH2ConnectionHeaders, name))
        return ProtocolError(std::string(kH2ErrConnectionHeader));
    if (std::any_of(name.begin(), name.end(), [](char c) { return c >= 'A' && c <= 'Z'; }))
        return ProtocolError(std::string(kH2ErrUppercaseName));
    if (!pseudo && name == "te" && value != "trailers")
        return ProtocolError(std::string(kH2ErrTEHeader));
    if (pseudo && !ValidPseudoValue(name, value))
        return ProtocolError(std::string(kH2ErrPseudoHeader) + std::string(name) + std::string(kH2ErrPseudoValue) +
                             "\"" + std::string(value) + "\"" + std::string(kH2ErrPseudoInvalid));
    return std::nullopt;
}

// The pseudo-headers present, against the set the role needs.
std::optional<TqelHTTP2Error> CheckPseudoHeaders(std::vector<std::string_view> aNames,
                                                 std::span<const std::string_view> aRequired)
{
    // Sorting allows the binary search and puts equal names side by side for the duplicate test.
    // aNames is a copy, so the caller's order is untouched.
    std::sort(aNames.begin(), aNames.end());
    for (auto required : aRequired)
        if (!std::binary_search(aNames.begin(), aNames.end(), required))
            return ProtocolError(std::string(kH2ErrPseudoHeader) + std::string(required) +
                                 std::string(kH2ErrPseudoNotFound));
    // All required names are known to be present here; refusing duplicates and unknown names
    // leaves exactly the required set.
    for (std::size_t i = 0; i < aNames.size(); ++i) {
        if (i > 0 && aNames[i] == aNames[i - 1])
            return ProtocolError(std::string(kH2ErrPseudoDuplicated));
        if (!Contains(aRequired, aNames[i]))
            return ProtocolError(std::string(kH2ErrPseudoUnknown));
    }
    return std::nullopt;
}

} // namespace

std::optional<TqelHTTP2Error> CheckHeaderList(const TqelHTTP2HeaderList& aHeaders, Th2FrameRole aFrameRole)
{
    // Lists of other roles pass unchecked.
    if (aFrameRole != h2frServerRead && aFrameRole != h2frClientRead)
        return std::nullopt;
    bool regularSeen = false;
    std::vector<std::string_view> pseudo;
    for (const auto& field : aHeaders) {
        if (auto error = CheckField(field, regularSeen))
            return error;
        // These views point into aHeaders, which outlives the check.
        if (field.Name.starts_with(':'))
            pseudo.push_back(field.Name);
    }
    if (aFrameRole == h2frServerRead)
        return CheckPseudoHeaders(std::move(pseudo), kH2RequestPseudoHeaders);
    return CheckPseudoHeaders(std::move(pseudo), kH2ResponsePseudoHeaders);
}

TqelHTTP2HeaderList HeaderEntriesFromLines(std::span<const std::string> aLines)
{
    TqelHTTP2HeaderList entries;
    for (std::string_view line : aLines) {
        if (Trim(line).empty())
            continue;
        // A pseudo-header's name keeps its leading colon; the name ends at the next colon or blank.
        const std::size_t nameStart = line.starts_with(':') ? 1 : 0;
        // With no delimiter, find_first_of gives npos and min turns it into the line's length,
        // making the whole line the name.
        const std::size_t nameEnd = std::min(line.find_first_of(": \t", nameStart), line.size());
        // Starting at 1 skips a pseudo-header's own colon: in ":path: /a" the separator is found
        // at 5, giving the name ":path" and the value "/a".
        const std::size_t colon = line.find(':', 1);
        const std::string_view value = colon == std::string_view::npos ? std::string_view() : line.substr(colon + 1);
        // Names are lowercased because CheckField refuses capitals; values keep their case.
        entries.push_back({AsciiLower(line.substr(0, nameEnd)), std::string(Trim(value))});
    }
    return entries;
}

std::vector<std::string> HeaderLines(const TqelHTTP2HeaderList& aHeaders)
{
    // Fields are joined with "=", as in ":path=/", so HeaderEntriesFromLines does not read these
    // lines back into the same fields.
    std::vector<std::string> lines;
    lines.reserve(aHeaders.size());
    for (const auto& field : aHeaders)
        lines.push_back(field.Name + "=" + field.Value);
    return lines;
}

// The name must match in case too. The pointer refers into aHeaders and is valid only while that
// list is unchanged.
const TqelHTTP2_TableEntry* FindHeader(const TqelHTTP2HeaderList& aHeaders, std::string_view aName)
{
    for (const auto& field : aHeaders)
        if (field.Name == aName)
            return &field;
    return nullptr;
}

// An absent field and one with an empty value both give an empty string; use FindHeader to tell
// them apart.
std::string HeaderValue(const TqelHTTP2HeaderList& aHeaders, std::string_view aName)
{
    const auto* field = FindHeader(aHeaders, aName);
    return field ? field->Value : std::string();
}

std::int32_t HeaderStatus(const TqelHTTP2HeaderList& aHeaders)
{
    std::int32_t status = 0;
    // The trimmed view refers to a temporary string, which lives until the end of this full
    // expression. Absent, malformed or out-of-range text gives 0.
    return ParseInteger(Trim(HeaderValue(aHeaders, ":status")), status) ? status : 0;
}

std::int64_t HeaderContentLength(const TqelHTTP2HeaderList& aHeaders)
{
    std::int64_t length = 0;
    // A result of 0 can mean a real zero, no such field or an unreadable number.
    return ParseInteger(Trim(HeaderValue(aHeaders, "content-length")), length) ? length : 0;
}

std::string HeaderCharset(const TqelHTTP2HeaderList& aHeaders)
{
    // The copy must stay in a named variable, since the views below point into it.
    const std::string type = HeaderValue(aHeaders, "content-type");
    std::string_view rest = type;
    // Each pass drops the text up to the next semicolon, so the media type itself is never
    // examined. From "text/html; charset=utf-8" the first parameter is "charset=utf-8", and the
    // result is "utf-8".
    for (auto semicolon = rest.find(';'); semicolon != std::string_view::npos; semicolon = rest.find(';')) {
        rest.remove_prefix(semicolon + 1);
        const std::string_view parameter = Trim(rest.substr(0, rest.find(';')));
        // substr(0, 8) accepts shorter parameters, and a match proves the 8 characters that
        // substr(8) needs.
        if (AsciiLower(parameter.substr(0, 8)) != "charset=")
            continue;
        std::string_view value = Trim(parameter.substr(8));
        // The size test keeps a lone quote from counting as both the opening and the closing one.
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
            value = value.substr(1, value.size() - 2);
        return std::string(value);
    }
    return {};
}

Th2Methods HeaderMethod(const TqelHTTP2HeaderList& aHeaders)
{
    const std::string method = HeaderValue(aHeaders, ":method");
    const auto it = std::find(kH2MethodTexts.begin(), kH2MethodTexts.end(), method);
    // The position is cast to the enum, so kH2MethodTexts must keep the order of the Th2Methods
    // values. An absent or unknown method gives h2meHead, the same as a real HEAD.
    return it == kH2MethodTexts.end() ? h2meHead : static_cast<Th2Methods>(it - kH2MethodTexts.begin());
}

} // namespace qel

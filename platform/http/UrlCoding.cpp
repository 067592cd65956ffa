#include "platform/http/UrlCoding.h"

#include "platform/core/TextMatch.h"

namespace qel::platform::http {

namespace {
int HexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}
} // namespace

const std::string* FindValue(const NameValueList& list, std::string_view name)
{
    for (const auto& item : list)
        if (item.Name == name)
            return &item.Value;
    return nullptr;
}

std::string PercentDecode(std::string_view text, bool plusAsSpace)
{
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '%' && i + 2 < text.size() && HexValue(text[i + 1]) >= 0 && HexValue(text[i + 2]) >= 0) {
            out += static_cast<char>(HexValue(text[i + 1]) * 16 + HexValue(text[i + 2]));
            i += 2;
        } else {
            out += (plusAsSpace && c == '+') ? ' ' : c;
        }
    }
    return out;
}

std::string PercentEncode(std::string_view text)
{
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        const auto b = static_cast<unsigned char>(c);
        if ((b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9') || c == '-' || c == '.' ||
            c == '_' || c == '~') {
            out += c;
        } else {
            out += '%';
            out += kDigits[b >> 4];
            out += kDigits[b & 0x0F];
        }
    }
    return out;
}

std::vector<RawParam> SplitQuery(std::string_view text)
{
    std::vector<RawParam> items;
    while (!text.empty()) {
        const auto amp = text.find('&');
        const auto item = text.substr(0, amp);
        text = amp == std::string_view::npos ? std::string_view() : text.substr(amp + 1);
        if (item.empty())
            continue;
        const auto eq = item.find('=');
        items.push_back({item.substr(0, eq), eq == std::string_view::npos ? std::string_view() : item.substr(eq + 1)});
    }
    return items;
}

std::optional<std::string_view> FindRawParam(std::string_view text, std::string_view name, bool ignoreCase)
{
    for (const auto& item : SplitQuery(text))
        if (ignoreCase ? core::SameText(item.Name, name) : item.Name == name)
            return item.Value;
    return std::nullopt;
}

NameValueList ParseFormParams(std::string_view text)
{
    NameValueList params;
    for (const auto& item : SplitQuery(text))
        params.push_back({PercentDecode(item.Name, true), PercentDecode(item.Value, true)});
    return params;
}

} // namespace qel::platform::http

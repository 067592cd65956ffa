/*
 * Validates window-bits values given as a number or as text, and builds the extension response
 * line; both checks report a refused value through one throwing helper.
 */
#include "qelWebSocket_Extension_Base.h"

#include <charconv>
#include <stdexcept>

namespace qel {

namespace {

[[noreturn]] void RaiseInvalidWindowBits(const std::string& aValue)
{
    // The refused value may be any text, so it is spliced in as a string: "abc" gives "Invalid
    // Value for WindowBits abc".
    const auto at = kErrInvalidWindowBits.find("%d");
    throw std::runtime_error(std::string(kErrInvalidWindowBits.substr(0, at)) + aValue +
                             std::string(kErrInvalidWindowBits.substr(at + 2)));
}

} // namespace

std::int32_t CheckWindowBits(std::int32_t aValue)
{
    // RFC 7692 section 7.1.2: windows of 2^8 to 2^15 bytes.
    if (aValue < 8 || aValue > 15)
        RaiseInvalidWindowBits(std::to_string(aValue));
    return aValue;
}

std::int32_t ParseWindowBits(const std::string& aText)
{
    std::int32_t value = 0;
    const auto* end = aText.data() + aText.size();
    const auto [at, ec] = std::from_chars(aText.data(), end, value);
    // Text with a tail is refused too: "12x" parses as 12 but stops short of the end.
    if (ec != std::errc() || at != end)
        RaiseInvalidWindowBits(aText);
    return CheckWindowBits(value);
}

std::string TqelWSExtension_Base::GetHeaderExtension() const
{
    return std::string(kExtensionsHeaderPrefix) + FHeaderExtension;
}

} // namespace qel

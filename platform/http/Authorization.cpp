/*
 * Splits the field value at its first blank into scheme and parameters, then decodes the
 * parameters when the scheme is Basic. DecodeBasic fills in the user name and password only after
 * both the Base64 and the colon check succeed.
 */
#include "platform/http/Authorization.h"

#include "platform/core/TextMatch.h"
#include "platform/crypto/Digest.h"

#include <stdexcept>

namespace qel::platform::http {

namespace {
void DecodeBasic(Credentials& c)
{
    std::string text;
    try {
        const auto bytes = crypto::Base64Decode(c.Params);
        text.assign(bytes.begin(), bytes.end());
    } catch (const std::invalid_argument&) {
        return;
    }
    const auto colon = text.find(':');
    if (colon == std::string::npos)
        return;
    c.Username = text.substr(0, colon);
    c.Password = text.substr(colon + 1);
    c.Exists = true;
}
} // namespace

Credentials ParseAuthorization(std::string_view value)
{
    Credentials c;
    const std::string trimmed = core::Trim(value);
    const auto blank = trimmed.find(' ');
    // Without a blank the whole text becomes the scheme, so "Bearer" alone gives empty Params.
    c.Scheme = trimmed.substr(0, blank);
    c.Params = blank == std::string::npos ? std::string() : core::Trim(trimmed.substr(blank + 1));
    if (core::SameText(c.Scheme, "Basic"))
        DecodeBasic(c);
    return c;
}

} // namespace qel::platform::http

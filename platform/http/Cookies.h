#pragma once
// Cookie request headers in, Set-Cookie values out (RFC 6265).
#include "platform/http/HeaderList.h"
#include "platform/http/UrlCoding.h"

#include <string>
#include <string_view>

namespace qel::platform::http {

// Every "name=value" pair of every Cookie header, in order (RFC 6265 section 5.4 joins them with "; ").
// Blanks around names and values are dropped, as are one pair of double quotes around a value
// (RFC 6265 section 4.1.1 cookie-value); pairs without "=" or with an empty name are skipped.
NameValueList ParseCookies(const HeaderList& headers);

// The value of a Set-Cookie header for a cookie valid on the whole site and hidden from scripts.
std::string SetCookieValue(std::string_view name, std::string_view value);

} // namespace qel::platform::http

#pragma once
// Whether a connection stays open after answering a request.
#include "platform/http/HeaderList.h"

namespace qel::platform::http {

// With keepAliveSetting off every response ends the connection. With it on, HTTP/1.1 (and later
// 1.x) keeps the connection unless the request's Connection header holds "close"; HTTP/1.0
// keeps it only when that header holds "keep-alive" and not "close" (RFC 7230 section 6.3).
bool KeepConnectionOpen(bool keepAliveSetting, int versionMajor, int versionMinor, const HeaderList& headers);

} // namespace qel::platform::http

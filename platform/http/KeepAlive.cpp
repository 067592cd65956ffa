/*
 * Decides whether a connection persists from the server setting, the HTTP version and the
 * Connection tokens.
 */
#include "platform/http/KeepAlive.h"

namespace qel::platform::http {

bool KeepConnectionOpen(bool keepAliveSetting, int versionMajor, int versionMinor, const HeaderList& headers)
{
    if (!keepAliveSetting || versionMajor != 1)
        return false;
    bool close = false, keepAlive = false;
    for (const auto& value : headers.Values("Connection")) {
        close = close || HasToken(value, "close");
        keepAlive = keepAlive || HasToken(value, "keep-alive");
    }
    // "close" wins over "keep-alive", whichever comes first.
    if (close)
        return false;
    return versionMinor >= 1 || keepAlive;
}

} // namespace qel::platform::http

#pragma once
// The library's own documents, compiled into the program as raw-data resources.
#include "qelWebSocket_HTTPResponse.h"

#include <string>
#include <string_view>
#include <vector>

namespace qel {

inline constexpr std::string_view kResourceClientScript = "QEL_JS_QELWEBSOCKETS";
inline constexpr std::string_view kResourceFlashDriver = "QEL_JS_QELWEBSOCKETSFLASH";
inline constexpr std::string_view kResourceEventSource = "QEL_JS_QELWEBSOCKETSEVENTSOURCE";
inline constexpr std::string_view kResourceTestPage = "QEL_HTML_QELWEBSOCKETS";
inline constexpr std::string_view kResourceFlashMovie = "QEL_WEBSOCKETMAIN_SWF";
// Requests whose name ends with this are answered with the Flash movie.
inline constexpr std::string_view kFlashMovieName = "WebSocketMain.swf";

// The whole resource, byte for byte; empty when the program has none of that name.
std::string LoadResourceText(std::string_view aName);

// The browser client script.
class TqelWSProtocol_JS_Base : public TqelWSHTTPResponse_Base {
public:
    static std::string GetFileName() { return "qelWebSockets.js"; }
    std::string GetResponse() const override { return LoadResourceText(kResourceClientScript); }
};

// The driver of the Flash WebSocket bridge.
class TqelWSProtocol_JS_Flash : public TqelWSHTTPResponse_Base {
public:
    static std::string GetFileName() { return "qelWebSocketsFlash.js"; }
    std::string GetResponse() const override { return LoadResourceText(kResourceFlashDriver); }
};

// The EventSource polyfill that the event-stream fallback relies on.
class TqelWSProtocol_JS_EventSource : public TqelWSHTTPResponse_Base {
public:
    static std::string GetFileName() { return "qelWebSocketsEventSource.js"; }
    std::string GetResponse() const override { return LoadResourceText(kResourceEventSource); }
};

// The test page.
class TqelWSProtocol_HTML_Base : public TqelWSHTTPResponse_Base {
public:
    static std::string GetFileName() { return "qelWebSockets.html"; }
    std::string GetResponse() const override { return LoadResourceText(kResourceTestPage); }
};

// The four document classes above, in the order they are registered.
std::vector<TqelWSHTTPResponseClass> BuiltInDocumentClasses();

} // namespace qel

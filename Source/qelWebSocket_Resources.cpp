/*
 * Copies embedded resources into strings and lists the document classes a server can register.
 */
#include "qelWebSocket_Resources.h"

#include "platform/core/ResourceTable.h"

namespace qel {

std::string LoadResourceText(std::string_view aName)
{
    // The copy gives the caller its own string, which it may change, for instance to fill
    // placeholders.
    return std::string(platform::core::FindResource(aName));
}

std::vector<TqelWSHTTPResponseClass> BuiltInDocumentClasses()
{
    return {HTTPResponseClassOf<TqelWSProtocol_JS_Base>(), HTTPResponseClassOf<TqelWSProtocol_JS_Flash>(),
            HTTPResponseClassOf<TqelWSProtocol_JS_EventSource>(), HTTPResponseClassOf<TqelWSProtocol_HTML_Base>()};
}

} // namespace qel

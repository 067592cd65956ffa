/*
 * Decides whether a registered sub-protocol object serves a connection, by comparing names, and
 * passes raw text to the application's handler.
 */
#include "qelWebSocket_Protocol.h"

#include "platform/core/TextMatch.h"

namespace qel {

using platform::core::SameText;

bool TqelWSProtocol::DoRawMessage(TqelWSConnection* aConnection, const std::string& aText)
{
    // Stays false without a handler or when the handler leaves it alone, so the caller goes on
    // with the text.
    bool handled = false;
    if (FOnRawMessage)
        FOnRawMessage(aConnection, aText, handled);
    return handled;
}

bool TqelWSProtocol::Matches(const std::string& aConnectionProtocol) const
{
    const auto named = [&](const std::string& aName) {
        return SameText(FGuid + "." + aName, aConnectionProtocol) || SameText(aName, aConnectionProtocol);
    };
    if (named(FProtocol))
        return true;
    if (FProtocol.find(',') == std::string::npos)
        return false;
    // For "chat,news" the comma at 4 gives "chat", the next search starts at 5 and gives "news",
    // and the missing comma ends the loop.
    for (std::size_t from = 0;;) {
        const std::size_t comma = FProtocol.find(',', from);
        if (named(FProtocol.substr(from, comma == std::string::npos ? std::string::npos : comma - from)))
            return true;
        if (comma == std::string::npos)
            return false;
        from = comma + 1;
    }
}

} // namespace qel

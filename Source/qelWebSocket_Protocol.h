#pragma once
// Sub-protocol objects: registered with a server, they receive the events of the connections
// whose negotiated sub-protocol carries their name.
#include "qelWebSocket_Classes.h"

#include <functional>
#include <string>

namespace qel {

using TqelWSRawMessageEvent = std::function<void(TqelWSConnection* Connection, const std::string& Text, bool& Handled)>;

class TqelWSProtocol : public TqelWSComponent_Base {
public:
    const std::string& Guid() const { return FGuid; }
    void SetGuid(std::string aValue) { FGuid = std::move(aValue); }
    const std::string& Protocol() const { return FProtocol; }
    void SetProtocol(std::string aValue) { FProtocol = std::move(aValue); }
    TwsMessageType MsgType() const { return FMsgType; }
    void SetMsgType(TwsMessageType aValue) { FMsgType = aValue; }
    void SetOnRawMessage(TqelWSRawMessageEvent aValue) { FOnRawMessage = std::move(aValue); }

    // Raises OnRawMessage; true when the handler took the text.
    virtual bool DoRawMessage(TqelWSConnection* aConnection, const std::string& aText);

    // True when a connection's sub-protocol names this object: GUID.NAME or NAME, ignoring case,
    // for the name or any item of a comma-separated name.
    bool Matches(const std::string& aConnectionProtocol) const;

private:
    std::string FGuid;
    std::string FProtocol;
    TwsMessageType FMsgType = msgText;
    TqelWSRawMessageEvent FOnRawMessage;
};

} // namespace qel

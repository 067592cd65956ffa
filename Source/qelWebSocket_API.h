#pragma once
// An API: a component that implements an application protocol on top of a server and receives
// that server's connection events before the application does.
#include "qelWebSocket_Classes.h"

namespace qel {

class TqelWSAPI : public TqelWSComponent_Base {
public:
    // When on, the application's own events keep firing and texts reach the API only through
    // DoNotifyRawMessage.
    bool RawMessages() const { return FRawMessages.load(); }
    void SetRawMessages(bool aValue) { FRawMessages.store(aValue); }

    // Called with each received text while RawMessages is on.
    virtual void DoNotifyRawMessage(const TqelWSConnectionPtr& aConnection, const std::string& aText);

private:
    std::atomic<bool> FRawMessages{false};
};

} // namespace qel

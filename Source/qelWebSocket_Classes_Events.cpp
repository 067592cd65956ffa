// Event delivery of the component base: carriers, per-kind notify lists drained on the GUI
// thread, held messages, and errors and exceptions turned into events.
#include "qelWebSocket_Classes.h"

#include "platform/gui/MainThreadDispatcher.h"

#include <stdexcept>

namespace qel {

namespace {

// Clears a list's draining flag however the drain ends.
class DrainingScope {
public:
    explicit DrainingScope(TqelWSObjectList& aList) : FList(aList) { FList.Draining = true; }
    ~DrainingScope() { FList.Draining = false; }
    DrainingScope(const DrainingScope&) = delete;
    DrainingScope& operator=(const DrainingScope&) = delete;

private:
    TqelWSObjectList& FList;
};

TqelWSNotifyObjectPtr NewCarrier(const TqelWSConnectionPtr& aConnection)
{
    auto carrier = std::make_unique<TqelWSNotifyObject>();
    carrier->Connection = aConnection;
    return carrier;
}

// The owning pointer of a connection handed to a handler, so a held event keeps it alive.
TqelWSConnectionPtr SharedOf(TqelWSConnection* aConnection)
{
    if (!aConnection)
        return nullptr;
    return std::static_pointer_cast<TqelWSConnection>(aConnection->weak_from_this().lock());
}

constexpr std::size_t kHeldMessages = 0, kHeldBinaries = 1, kHeldFragments = 2;

} // namespace

TqelWSComponent_Base::TqelWSComponent_Base() = default;

TqelWSComponent_Base::~TqelWSComponent_Base()
{
    FAlive->store(false);
}

bool TqelWSComponent_Base::MayDeliver(const TqelWSConnectionPtr& aConnection) const
{
    return !IsDestroying() && !(aConnection && aConnection->IsInternal());
}

// ---- Routing ----------------------------------------------------------------------------------

void TqelWSComponent_Base::RouteConnect(const TqelWSConnectionPtr& aConnection)
{
    DoNotifyConnect(aConnection);
}

void TqelWSComponent_Base::RouteDisconnect(const TqelWSConnectionPtr& aConnection)
{
    DoNotifyDisconnect(aConnection);
}

void TqelWSComponent_Base::RouteMessage(const TqelWSConnectionPtr& aConnection, const std::string& aText)
{
    DoNotifyMessage(aConnection, aText);
}

void TqelWSComponent_Base::RouteBinary(const TqelWSConnectionPtr& aConnection, const std::vector<std::uint8_t>& aData)
{
    DoNotifyBinary(aConnection, aData);
}

void TqelWSComponent_Base::RouteFragmented(const TqelWSConnectionPtr& aConnection,
                                           const std::vector<std::uint8_t>& aData, TOpcode aOpCode,
                                           bool aContinuation)
{
    DoNotifyFragmented(aConnection, aData, aOpCode, aContinuation);
}

void TqelWSComponent_Base::RouteError(const TqelWSConnectionPtr& aConnection, const std::string& aText)
{
    DoNotifyError(aConnection, aText);
}

void TqelWSComponent_Base::RouteException(const TqelWSConnectionPtr& aConnection, const std::string& aText,
                                          std::exception_ptr E)
{
    DoNotifyException(aConnection, aText, std::move(E));
}

// ---- Own delivery -----------------------------------------------------------------------------

std::shared_ptr<TqelWSObjectList> TqelWSComponent_Base::NotifyList(TqelWSEventKind aKind)
{
    std::lock_guard l(FNotifyListsLock);
    auto& list = FNotifyLists[aKind];
    if (!list)
        list = std::make_shared<TqelWSObjectList>();
    return list;
}

void TqelWSComponent_Base::Dispatch(TqelWSEventKind aKind, TqelWSNotifyObjectPtr aCarrier)
{
    NotifyList(aKind)->Add(std::move(aCarrier));
    auto drain = [this, alive = FAlive, aKind] {
        if (alive->load())
            Drain(aKind);
    };
    if (NotifyEvents() == neSynchronous)
        platform::gui::MainDispatcher().Synchronize(std::move(drain));
    else
        platform::gui::MainDispatcher().Queue(std::move(drain));
}

// Runs the kind's carriers in arrival order under the list's lock. A handler that raises leaves
// its carrier first in the list, to be delivered again by the next drain.
void TqelWSComponent_Base::Drain(TqelWSEventKind aKind)
{
    if (IsDestroying())
        return;
    std::shared_ptr<TqelWSObjectList> list;
    {
        std::lock_guard l(FNotifyListsLock);
        list = FNotifyLists[aKind];
    }
    if (!list)
        return;
    auto alive = FAlive;
    std::lock_guard l(list->CS());
    if (list->Draining)
        return; // a drain of this kind further up the stack takes what was added
    DrainingScope scope(*list);
    while (auto* carrier = list->First()) {
        RunCarrier(aKind, *carrier);
        if (!alive->load())
            return; // a handler destroyed the component
        if (aKind == evDisconnect && carrier->Connection && !carrier->Connection->Freed()) {
            try {
                DoFreeConnection(carrier->Connection);
            } catch (...) {
            }
        }
        list->DeleteFirst();
    }
}

void TqelWSComponent_Base::RunCarrier(TqelWSEventKind aKind, TqelWSNotifyObject& aCarrier)
{
    auto* connection = aCarrier.Connection.get();
    switch (aKind) {
    case evConnect: DoEventConnect(connection); break;
    case evDisconnect: DoEventDisconnect(connection, aCarrier.Int); break;
    case evMessage: DoEventMessage(connection, aCarrier.Text); break;
    case evBinary: DoEventBinary(connection, aCarrier.Stream); break;
    case evFragmented:
        DoEventFragmented(connection, aCarrier.Stream, static_cast<TOpcode>(aCarrier.Int), aCarrier.Text1 == "1");
        break;
    case evError: DoEventError(connection, aCarrier.Text); break;
    case evException: DoEventException(connection, aCarrier.Text, aCarrier.RawException); break;
    }
}

void TqelWSComponent_Base::DoNotifyConnect(const TqelWSConnectionPtr& aConnection)
{
    if (!MayDeliver(aConnection) || !aConnection->NotifyConnection())
        return;
    if (NotifyEvents() == neNoSync)
        return DoEventConnect(aConnection.get());
    Dispatch(evConnect, NewCarrier(aConnection));
}

void TqelWSComponent_Base::DoNotifyDisconnect(const TqelWSConnectionPtr& aConnection)
{
    if (IsDestroying())
        return;
    if (aConnection->IsInternal() || !aConnection->NotifyDisconnection()) {
        DoFreeConnection(aConnection);
        return;
    }
    const auto code = static_cast<std::int32_t>(aConnection->CloseCode());
    if (NotifyEvents() == neNoSync) {
        try {
            DoEventDisconnect(aConnection.get(), code);
        } catch (...) {
            DoFreeConnection(aConnection);
            throw;
        }
        DoFreeConnection(aConnection);
        return;
    }
    auto carrier = NewCarrier(aConnection);
    carrier->Int = code;
    Dispatch(evDisconnect, std::move(carrier));
}

void TqelWSComponent_Base::DoNotifyMessage(const TqelWSConnectionPtr& aConnection, const std::string& aText)
{
    if (!MayDeliver(aConnection))
        return;
    if (NotifyEvents() == neNoSync)
        return DoEventMessage(aConnection.get(), aText);
    auto carrier = NewCarrier(aConnection);
    carrier->Text = aText;
    Dispatch(evMessage, std::move(carrier));
}

void TqelWSComponent_Base::DoNotifyBinary(const TqelWSConnectionPtr& aConnection,
                                          const std::vector<std::uint8_t>& aData)
{
    if (!MayDeliver(aConnection))
        return;
    if (NotifyEvents() == neNoSync)
        return DoEventBinary(aConnection.get(), aData);
    auto carrier = NewCarrier(aConnection);
    carrier->Stream = aData;
    Dispatch(evBinary, std::move(carrier));
}

void TqelWSComponent_Base::DoNotifyFragmented(const TqelWSConnectionPtr& aConnection,
                                              const std::vector<std::uint8_t>& aData, TOpcode aOpCode,
                                              bool aContinuation)
{
    if (!MayDeliver(aConnection))
        return;
    if (NotifyEvents() == neNoSync)
        return DoEventFragmented(aConnection.get(), aData, aOpCode, aContinuation);
    auto carrier = NewCarrier(aConnection);
    carrier->Stream = aData;
    carrier->Int = aOpCode;
    carrier->Text1 = aContinuation ? "1" : "0";
    Dispatch(evFragmented, std::move(carrier));
}

void TqelWSComponent_Base::DoNotifyError(const TqelWSConnectionPtr& aConnection, const std::string& aText)
{
    if (!MayDeliver(aConnection))
        return;
    if (NotifyEvents() == neNoSync)
        return DoEventError(aConnection.get(), aText);
    auto carrier = NewCarrier(aConnection);
    carrier->Text = aText;
    Dispatch(evError, std::move(carrier));
}

void TqelWSComponent_Base::DoNotifyException(const TqelWSConnectionPtr& aConnection, const std::string& aText,
                                             std::exception_ptr E)
{
    if (!MayDeliver(aConnection))
        return;
    if (NotifyEvents() == neNoSync)
        return DoEventException(aConnection.get(), aText, std::move(E));
    auto carrier = NewCarrier(aConnection);
    carrier->Text = aText;
    carrier->RawException = std::move(E);
    Dispatch(evException, std::move(carrier));
}

void TqelWSComponent_Base::DoFreeConnection(const TqelWSConnectionPtr& aConnection)
{
    if (aConnection)
        aConnection->SetFreed();
}

// ---- Handlers -----------------------------------------------------------------------------------

void TqelWSComponent_Base::DoEventConnect(TqelWSConnection* aConnection)
{
    if (FOnConnect)
        FOnConnect(aConnection);
}

void TqelWSComponent_Base::DoEventDisconnect(TqelWSConnection* aConnection, std::int32_t aCode)
{
    if (FOnDisconnect)
        FOnDisconnect(aConnection, aCode);
}

void TqelWSComponent_Base::DoEventMessage(TqelWSConnection* aConnection, const std::string& aText)
{
    if (!FOnMessage)
        return;
    if (!QueueMessages())
        return FOnMessage(aConnection, aText);
    auto carrier = std::make_unique<TqelWSNotifyObject>();
    carrier->Connection = SharedOf(aConnection);
    carrier->Text = aText;
    FHeld[kHeldMessages].Add(std::move(carrier));
}

void TqelWSComponent_Base::DoEventBinary(TqelWSConnection* aConnection, const std::vector<std::uint8_t>& aData)
{
    if (!FOnBinary)
        return;
    if (!QueueMessages())
        return FOnBinary(aConnection, aData);
    auto carrier = std::make_unique<TqelWSNotifyObject>();
    carrier->Connection = SharedOf(aConnection);
    carrier->Stream = aData;
    FHeld[kHeldBinaries].Add(std::move(carrier));
}

void TqelWSComponent_Base::DoEventFragmented(TqelWSConnection* aConnection, const std::vector<std::uint8_t>& aData,
                                             TOpcode aOpCode, bool aContinuation)
{
    if (!FOnFragmented)
        return;
    if (!QueueMessages())
        return FOnFragmented(aConnection, aData, aOpCode, aContinuation);
    auto carrier = std::make_unique<TqelWSNotifyObject>();
    carrier->Connection = SharedOf(aConnection);
    carrier->Stream = aData;
    carrier->Int = aOpCode;
    carrier->Text1 = aContinuation ? "1" : "0";
    FHeld[kHeldFragments].Add(std::move(carrier));
}

void TqelWSComponent_Base::DoEventError(TqelWSConnection* aConnection, const std::string& aText)
{
    if (FOnError)
        FOnError(aConnection, aText);
}

void TqelWSComponent_Base::DoEventException(TqelWSConnection* aConnection, const std::string& aText,
                                            std::exception_ptr E)
{
    if (!FOnException)
        return;
    if (!E)
        E = std::make_exception_ptr(std::runtime_error(aText));
    else if (ExceptionText(E).empty())
        E = std::make_exception_ptr(TqelWSException(aText));
    FOnException(aConnection, E);
}

// ---- Held messages ----------------------------------------------------------------------------

void TqelWSComponent_Base::SetQueueMessages(bool aValue)
{
    if (FProcessingHeld.load())
        return;
    FQueueMessages.store(aValue);
    if (!aValue)
        DeliverHeld();
}

void TqelWSComponent_Base::DeliverHeld()
{
    if (FProcessingHeld.exchange(true))
        return;
    struct Done {
        std::atomic<bool>& Flag;
        ~Done() { Flag.store(false); }
    } done{FProcessingHeld};
    for (std::size_t kind : {kHeldMessages, kHeldBinaries, kHeldFragments}) {
        auto& held = FHeld[kind];
        while (auto* carrier = held.First()) {
            auto* connection = carrier->Connection.get();
            if (kind == kHeldMessages && FOnMessage)
                FOnMessage(connection, carrier->Text);
            else if (kind == kHeldBinaries && FOnBinary)
                FOnBinary(connection, carrier->Stream);
            else if (kind == kHeldFragments && FOnFragmented)
                FOnFragmented(connection, carrier->Stream, static_cast<TOpcode>(carrier->Int), carrier->Text1 == "1");
            held.DeleteFirst();
        }
    }
}

void TqelWSComponent_Base::QueueClear()
{
    for (auto& held : FHeld)
        held.Clear();
}

// ---- Errors and exceptions --------------------------------------------------------------------

void TqelWSComponent_Base::DoCloseConnection(const TqelWSConnectionPtr& aConnection)
{
    if (aConnection)
        aConnection->DoDropConnection();
}

void TqelWSComponent_Base::DoError(const TqelWSConnectionPtr& aConnection, const std::string& aText)
{
    try {
        if (FOnError) {
            if (aConnection) {
                aConnection->SetMsgError(aText);
                RouteError(aConnection, aText);
            } else {
                DoEventError(nullptr, aText);
            }
        }
    } catch (...) {
    }
    try {
        DoCloseConnection(aConnection);
    } catch (...) {
    }
}

void TqelWSComponent_Base::DoException(const TqelWSConnectionPtr& aConnection, const std::string& aText,
                                       std::exception_ptr E)
{
    try {
        if (FOnException) {
            if (aConnection) {
                aConnection->SetMsgException(aText);
                aConnection->SetRawException(E);
                RouteException(aConnection, aText, E);
            } else {
                DoNotifyException(nullptr, aText, E);
            }
        }
    } catch (...) {
    }
    try {
        DoCloseConnection(aConnection);
    } catch (...) {
    }
}

} // namespace qel

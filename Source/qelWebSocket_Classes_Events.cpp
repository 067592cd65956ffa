// Event delivery of the component base: carriers in one bounded notify list drained on the GUI
// thread in arrival order, held messages, and errors and exceptions turned into events.
#include "qelWebSocket_Classes.h"

#include "platform/core/PassEnd.h"
#include "platform/gui/MainThreadDispatcher.h"

#include <chrono>
#include <stdexcept>

namespace qel {

namespace {

// Clears a list's draining flag however the drain ends.
class DrainingScope {
public:
    explicit DrainingScope(TqelWSObjectList& aList) : FList(aList) {}
    ~DrainingScope()
    {
        std::lock_guard l(FList.CS());
        FList.Draining = false;
    }
    DrainingScope(const DrainingScope&) = delete;
    DrainingScope& operator=(const DrainingScope&) = delete;

private:
    TqelWSObjectList& FList;
};

// How often a producer waiting for room looks again at its connection without being told: a
// connection closed meanwhile stops waiting.
constexpr auto kRoomRecheck = std::chrono::milliseconds(100);

TqelWSNotifyObjectPtr NewCarrier(TqelWSEventKind aKind, const TqelWSConnectionPtr& aConnection)
{
    auto carrier = std::make_unique<TqelWSNotifyObject>();
    carrier->Kind = aKind;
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

constexpr std::string_view kHandlerFailed = "An event handler failed";

constexpr std::size_t kHeldMessages = 0, kHeldBinaries = 1, kHeldFragments = 2;

} // namespace

TqelWSComponent_Base::TqelWSComponent_Base() = default;

TqelWSComponent_Base::~TqelWSComponent_Base()
{
    FAlive->store(false);
    platform::gui::MainThreadDispatcher::NotifyChanged();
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

std::shared_ptr<TqelWSObjectList> TqelWSComponent_Base::NotifyList()
{
    std::lock_guard l(FNotifyListLock);
    if (!FNotifyList)
        FNotifyList = std::make_shared<TqelWSObjectList>();
    return FNotifyList;
}

std::size_t TqelWSComponent_Base::PendingEvents()
{
    return NotifyList()->Count();
}

std::size_t TqelWSComponent_Base::PendingEventBytes()
{
    return NotifyList()->Bytes();
}

void TqelWSComponent_Base::SetPendingEventBounds(std::size_t aCount, std::size_t aBytes)
{
    if (aCount > 0)
        FMaxPendingEvents = aCount;
    if (aBytes > 0)
        FMaxPendingEventBytes = aBytes;
}

// Blocked producers are woken once the list is down to half its bounds, so a full list lets a
// batch in at a time rather than waking every waiter for each event taken.
bool TqelWSComponent_Base::BelowLowWater(const TqelWSObjectList& aList) const
{
    return aList.Count() <= FMaxPendingEvents / 2 && aList.Bytes() <= FMaxPendingEventBytes / 2;
}

void TqelWSComponent_Base::Dispatch(TqelWSNotifyObjectPtr aCarrier)
{
    auto list = NotifyList();
    auto& dispatcher = platform::gui::MainDispatcher();
    // The main thread never waits for room: it is the one that makes it.
    if (dispatcher.IsMainThread()) {
        list->Add(std::move(aCarrier));
    } else if (platform::core::RunsInPasses()) {
        AddFromLoop(*list, std::move(aCarrier), NotifyEvents() == neSynchronous);
        RequestDrain();
        return;
    } else if (!AddWhenRoom(*list, aCarrier)) {
        return;
    }
    if (NotifyEvents() == neSynchronous) {
        dispatcher.Synchronize([this, alive = FAlive] {
            if (alive->load())
                Drain();
        });
        return;
    }
    RequestDrain();
}

void TqelWSComponent_Base::RequestDrain()
{
    if (FDrainQueued->exchange(true))
        return; // the drain already queued takes this carrier too
    // Clears the request when the queued call is gone, run or dropped with its loop, so a
    // lost call never stops later drains from being queued.
    struct Request {
        explicit Request(std::shared_ptr<std::atomic<bool>> aQueued) : Queued(std::move(aQueued)) {}
        ~Request() { Queued->store(false); }
        Request(const Request&) = delete;
        Request& operator=(const Request&) = delete;
        std::shared_ptr<std::atomic<bool>> Queued;
    };
    auto request = std::make_shared<Request>(FDrainQueued);
    // An event loop wakes the main thread once for all the events of its pass.
    platform::core::AtPassEnd([this, alive = FAlive, request] {
        platform::gui::MainDispatcher().Queue([this, alive, request] {
            request->Queued->store(false);
            if (alive->load())
                Drain();
        });
    });
}

// Only what a peer sends holds its connection: its connect, error and disconnect events, one or
// two each, go in over the bound, and the loop goes on answering it (a ping, say) meanwhile.
void TqelWSComponent_Base::AddFromLoop(TqelWSObjectList& aList, TqelWSNotifyObjectPtr aCarrier, bool aSynchronous)
{
    const bool fromPeer = aCarrier->Kind == evMessage || aCarrier->Kind == evBinary || aCarrier->Kind == evFragmented;
    const auto connection = fromPeer ? aCarrier->Connection : nullptr;
    if (aSynchronous && connection)
        aCarrier->Hold = connection->HoldInput();
    const auto maxCount = FMaxPendingEvents.load(), maxBytes = FMaxPendingEventBytes.load();
    if (aList.AddAtBound(std::move(aCarrier), maxCount, maxBytes) || !connection)
        return;
    if (auto hold = connection->HoldInput())
        aList.HoldUntilRoom(std::move(hold), maxCount / 2, maxBytes / 2);
}

bool TqelWSComponent_Base::AddWhenRoom(TqelWSObjectList& aList, TqelWSNotifyObjectPtr& aCarrier)
{
    if (aList.TryAdd(aCarrier, FMaxPendingEvents, FMaxPendingEventBytes))
        return true;
    // A closing connection's last events go in over the bound (one or two each): nothing may
    // keep its thread from ending.
    const auto connection = aCarrier->Connection;
    bool added = false;
    const auto settled = [&] {
        if (IsDestroying())
            return true;
        if (connection && (connection->Disconnected() || !connection->Active())) {
            aList.Add(std::move(aCarrier));
            added = true;
        } else {
            added = aList.TryAdd(aCarrier, FMaxPendingEvents, FMaxPendingEventBytes);
        }
        return added;
    };
    // Counted before the first look, so a drain that makes room after it is sure to wake us.
    ++FBlockedProducers;
    using platform::gui::MainThreadDispatcher;
    while (!MainThreadDispatcher::WaitUntil(settled, std::chrono::steady_clock::now() + kRoomRecheck))
        RequestDrain(); // a drain stopped by a failing handler left the list full
    --FBlockedProducers;
    return added;
}

// Runs the carriers in arrival order, whatever their kinds. No lock is held while a handler
// runs: producers keep appending, and a handler that raises an event (or pumps the main thread)
// finds this drain running, so the event waits for its turn here. A handler that raises leaves
// its carrier first in the list, to be delivered again by the next drain.
void TqelWSComponent_Base::Drain()
{
    if (IsDestroying())
        return;
    std::shared_ptr<TqelWSObjectList> list;
    {
        std::lock_guard l(FNotifyListLock);
        list = FNotifyList;
    }
    if (!list)
        return;
    {
        std::lock_guard l(list->CS());
        if (list->Draining)
            return; // a drain further up the stack takes what was added
        list->Draining = true;
    }
    DrainingScope scope(*list);
    auto alive = FAlive;
    while (auto* carrier = list->First()) {
        try {
            RunCarrier(*carrier);
        } catch (...) {
            if (carrier->Hold)
                HandlerFailed(*carrier, std::current_exception());
            throw;
        }
        if (!alive->load())
            return; // a handler destroyed the component
        if (carrier->Kind == evDisconnect && carrier->Connection && !carrier->Connection->Freed()) {
            try {
                DoFreeConnection(carrier->Connection);
            } catch (...) {
            }
        }
        list->DeleteFirst();
        if (FBlockedProducers.load() > 0 && BelowLowWater(*list))
            platform::gui::MainThreadDispatcher::NotifyChanged();
    }
}

void TqelWSComponent_Base::HandlerFailed(TqelWSNotifyObject& aCarrier, std::exception_ptr E)
{
    const auto hold = std::move(aCarrier.Hold); // resumed, to take its close
    if (!aCarrier.Connection)
        return;
    DoError(aCarrier.Connection, ExceptionText(E, std::string(kHandlerFailed)));
}

void TqelWSComponent_Base::RunCarrier(TqelWSNotifyObject& aCarrier)
{
    auto* connection = aCarrier.Connection.get();
    switch (aCarrier.Kind) {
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
    Dispatch(NewCarrier(evConnect, aConnection));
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
    auto carrier = NewCarrier(evDisconnect, aConnection);
    carrier->Int = code;
    Dispatch(std::move(carrier));
}

void TqelWSComponent_Base::DoNotifyMessage(const TqelWSConnectionPtr& aConnection, const std::string& aText)
{
    if (!MayDeliver(aConnection))
        return;
    if (NotifyEvents() == neNoSync)
        return DoEventMessage(aConnection.get(), aText);
    auto carrier = NewCarrier(evMessage, aConnection);
    carrier->Text = aText;
    Dispatch(std::move(carrier));
}

void TqelWSComponent_Base::DoNotifyBinary(const TqelWSConnectionPtr& aConnection,
                                          const std::vector<std::uint8_t>& aData)
{
    if (!MayDeliver(aConnection))
        return;
    if (NotifyEvents() == neNoSync)
        return DoEventBinary(aConnection.get(), aData);
    auto carrier = NewCarrier(evBinary, aConnection);
    carrier->Stream = aData;
    Dispatch(std::move(carrier));
}

void TqelWSComponent_Base::DoNotifyFragmented(const TqelWSConnectionPtr& aConnection,
                                              const std::vector<std::uint8_t>& aData, TOpcode aOpCode,
                                              bool aContinuation)
{
    if (!MayDeliver(aConnection))
        return;
    if (NotifyEvents() == neNoSync)
        return DoEventFragmented(aConnection.get(), aData, aOpCode, aContinuation);
    auto carrier = NewCarrier(evFragmented, aConnection);
    carrier->Stream = aData;
    carrier->Int = aOpCode;
    carrier->Text1 = aContinuation ? "1" : "0";
    Dispatch(std::move(carrier));
}

void TqelWSComponent_Base::DoNotifyError(const TqelWSConnectionPtr& aConnection, const std::string& aText)
{
    if (!MayDeliver(aConnection))
        return;
    if (NotifyEvents() == neNoSync)
        return DoEventError(aConnection.get(), aText);
    auto carrier = NewCarrier(evError, aConnection);
    carrier->Text = aText;
    Dispatch(std::move(carrier));
}

void TqelWSComponent_Base::DoNotifyException(const TqelWSConnectionPtr& aConnection, const std::string& aText,
                                             std::exception_ptr E)
{
    if (!MayDeliver(aConnection))
        return;
    if (NotifyEvents() == neNoSync)
        return DoEventException(aConnection.get(), aText, std::move(E));
    auto carrier = NewCarrier(evException, aConnection);
    carrier->Text = aText;
    carrier->RawException = std::move(E);
    Dispatch(std::move(carrier));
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
    auto carrier = NewCarrier(evMessage, SharedOf(aConnection));
    carrier->Text = aText;
    FHeld[kHeldMessages].Add(std::move(carrier));
}

void TqelWSComponent_Base::DoEventBinary(TqelWSConnection* aConnection, const std::vector<std::uint8_t>& aData)
{
    if (!FOnBinary)
        return;
    if (!QueueMessages())
        return FOnBinary(aConnection, aData);
    auto carrier = NewCarrier(evBinary, SharedOf(aConnection));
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
    auto carrier = NewCarrier(evFragmented, SharedOf(aConnection));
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

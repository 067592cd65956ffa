/*
 * Implements the parts of a WebSocket connection that need no socket: ping bookkeeping, outgoing
 * queues and channel subscriptions. A write or ping goes straight to the virtual Do... method when
 * its queue level is qmNone; otherwise it is queued and the connection's thread is woken to send
 * it through DoFlushQueues. Ping times and pending pings share FStateLock, the creation of queue
 * lists has its own lock, and subscriptions use lock 0. Once SetDisconnected(true) has run, queued
 * items are dropped and Enqueue ignores new ones.
 */
#include "qelWebSocket_Classes.h"

#include "platform/core/TextMatch.h"

#include <algorithm>
#include <optional>

namespace qel {

using platform::core::SameText;
using platform::core::SplitStrict;

namespace {
// The moment a wait of aTimeOut milliseconds ends; none for 0 or less.
std::optional<std::chrono::steady_clock::time_point> WaitEnd(std::int32_t aTimeOut)
{
    if (aTimeOut <= 0)
        return std::nullopt;
    // Uses the steady clock, so a change of the system time neither shortens nor lengthens the
    // wait.
    return std::chrono::steady_clock::now() + std::chrono::milliseconds(aTimeOut);
}
} // namespace

TqelWSConnection::TqelWSConnection() = default;

TqelWSConnection::~TqelWSConnection()
{
    FreeQueues();
}

// ---- Shared strings and times -------------------------------------------------------------

TqelDateTime TqelWSConnection::LastPing() const
{
    std::lock_guard l(FStateLock);
    return FLastPing;
}

TqelDateTime TqelWSConnection::FirstPing() const
{
    std::lock_guard l(FStateLock);
    return FFirstPing;
}

TqelDateTime TqelWSConnection::LastPong() const
{
    std::lock_guard l(FStateLock);
    return FLastPong;
}

void TqelWSConnection::SetLastPong(TqelDateTime aValue)
{
    std::lock_guard l(FStateLock);
    FLastPong = aValue;
}

THeartBeatTimes TqelWSConnection::HeartBeatTimes() const
{
    // One lock for all three, so the heartbeat never compares a new ping time with an old pong
    // time.
    std::lock_guard l(FStateLock);
    return {FLastPing, FFirstPing, FLastPong};
}

void TqelWSConnection::ClearFirstPing()
{
    std::lock_guard l(FStateLock);
    FFirstPing = TqelDateTime{};
}

// ---- Pings --------------------------------------------------------------------------------

void TqelWSConnection::RecordPing(const std::string& aText, bool aAwaitPong)
{
    // Read once, so the first ping time, the last ping time and the list entry of one ping agree
    // exactly.
    const auto now = std::chrono::system_clock::now();
    std::lock_guard l(FStateLock);
    // A zero time means no series is running. ClearFirstPing resets it to that, and later pings of
    // the same series leave the start alone.
    if (FFirstPing == TqelDateTime{})
        FFirstPing = now;
    FLastPing = now;
    if (!aAwaitPong)
        return;
    // A peer that never answers must not grow the list: the oldest pings are forgotten.
    if (FQueuePingList.size() >= kMaxPendingPings)
        FQueuePingList.pop_front();
    FQueuePingList.push_back({aText, now});
}

std::vector<TqelPing> TqelWSConnection::PendingPings() const
{
    std::lock_guard l(FStateLock);
    return {FQueuePingList.begin(), FQueuePingList.end()};
}

bool TqelWSConnection::MatchPong(const std::string& aText)
{
    std::lock_guard l(FStateLock);
    const auto it = std::find_if(FQueuePingList.begin(), FQueuePingList.end(),
                                 [&](const TqelPing& p) { return p.Text == aText; });
    if (it == FQueuePingList.end())
        return false;
    // An answer also settles the pings sent before it: with a, b and c pending, a pong b leaves
    // only c, and a later pong a returns false.
    FQueuePingList.erase(FQueuePingList.begin(), std::next(it));
    FLastPong = std::chrono::system_clock::now();
    // Publishes the text that Ping with a time-out is waiting for.
    FPong.Set(aText);
    return true;
}

void TqelWSConnection::Ping(const std::string& aText)
{
    if (FQueueOptions.Ping.Level != qmNone)
        DoQueuePing(aText);
    else
        DoPing(aText);
}

bool TqelWSConnection::Ping(const std::string& aText, std::int32_t aTimeOut)
{
    // The ping goes out whatever the time-out is; with 0 or less the call then returns false
    // without waiting. The deadline is taken after this call, so time spent sending does not count
    // against it.
    Ping(aText);
    const auto until = WaitEnd(aTimeOut);
    std::string seen;
    return until && FPong.WaitUntil([&](const std::string& pong) { return pong == aText; }, *until, seen);
}

void TqelWSConnection::DoQueuePing(const std::string& aText)
{
    Enqueue(NewQueuePing(aText), FQueueOptions.Ping.Level);
}

// ---- Writes and queues --------------------------------------------------------------------

void TqelWSConnection::WriteData(const std::string& aText, std::uint32_t aSize, TwsStreaming aStreaming)
{
    if (FQueueOptions.Text.Level == qmNone) {
        DoWriteData(aText, aSize, aStreaming);
        return;
    }
    Enqueue(NewQueueText(aText, aSize, aStreaming), FQueueOptions.Text.Level);
}

void TqelWSConnection::WriteData(const std::vector<std::uint8_t>& aStream, std::uint32_t aSize,
                                 TwsStreaming aStreaming)
{
    if (FQueueOptions.Binary.Level == qmNone) {
        DoWriteData(aStream, aSize, aStreaming);
        return;
    }
    Enqueue(NewQueueBinary(aStream, aSize, aStreaming), FQueueOptions.Binary.Level);
}

std::string TqelWSConnection::WriteAndWaitData(const std::string& aText, std::int32_t aTimeOut)
{
    // Must come before the write: an old message would end the wait at once, and clearing
    // afterwards could erase a quick reply.
    SetMsgReceived({});
    WriteData(aText, 0, stmNone);
    const auto until = WaitEnd(aTimeOut);
    // With a time-out of 0 or less the text is still written, but the result is empty.
    return until ? AwaitMsgReceived(*until) : std::string();
}

TqelQueueList& TqelWSConnection::QueueLevel(TwsQueueMsgLevels aLevel)
{
    std::lock_guard l(FQueueCreateLock);
    // Any index other than 1 or 2 falls to level 0. The reference returned stays valid after the
    // lock is released, because a list, once created, is kept until the connection is destroyed.
    auto& list = QueueLevelIndex(aLevel) == 1 ? FQueueLevel1 : QueueLevelIndex(aLevel) == 2 ? FQueueLevel2 : FQueueLevel0;
    if (!list)
        list = std::make_unique<TqelQueueList>();
    return *list;
}

void TqelWSConnection::Enqueue(std::unique_ptr<TqelQueueObject> aItem, TwsQueueMsgLevels aLevel)
{
    if (Disconnected())
        return; // a closing connection sends nothing more
    QueueLevel(aLevel).Add(std::move(aItem));
    // Wakes the thread only after the item is in the list, so that it finds something to flush.
    DoWakeReader();
}

bool TqelWSConnection::HasQueuedItems()
{
    std::lock_guard l(FQueueCreateLock);
    // Looks at the pointers directly, since QueueLevel would create the missing lists just to find
    // them empty.
    for (const auto* list : {FQueueLevel0.get(), FQueueLevel1.get(), FQueueLevel2.get()})
        if (list && !list->IsEmpty())
            return true;
    return false;
}

void TqelWSConnection::DoFlushQueues()
{
    for (auto level : {qmLevel0, qmLevel1, qmLevel2}) {
        // Checked again before each level, so when sending disables the connection the remaining
        // levels stay queued.
        if (!Enabled())
            return;
        // Takes the whole level out before sending. Levels outrank arrival time: a ping at level 0
        // queued after a text at level 2 is sent first.
        for (auto& item : QueueLevel(level).TakeAll()) {
            // Calls the Do... methods directly, as WriteData and Ping would put the item back in a
            // queue.
            switch (item->OpCode()) {
            case opBinary: DoWriteData(item->Stream(), item->Size(), item->Streaming()); break;
            case opPing: DoPing(item->Text()); break;
            default: DoWriteData(item->Text(), item->Size(), item->Streaming()); break;
            }
        }
    }
}

void TqelWSConnection::FreeQueues()
{
    std::lock_guard l(FQueueCreateLock);
    for (auto* list : {FQueueLevel2.get(), FQueueLevel1.get(), FQueueLevel0.get()})
        if (list)
            list->FreeObjects();
}

void TqelWSConnection::SetDisconnected(bool aValue)
{
    // The exchange lets one caller do the cleanup: if two threads pass true together, the one that
    // gets false back frees the queues and the other merely stores true again. The flag is set
    // before the queues are freed, so Enqueue already turns new items away.
    if (aValue && !FDisconnected.exchange(true)) {
        FreeQueues();
        DoWakeReader(); // its thread starts the wait for the peer's close
        return;
    }
    FDisconnected = aValue;
}

// ---- Subscriptions ------------------------------------------------------------------------

void TqelWSConnection::DoSubscribe(const std::string& aChannels)
{
    for (const auto& channel : SplitStrict(aChannels)) {
        bool added = false;
        {
            std::lock_guard l(FLocks.CSArray(0));
            // Checked per name, so a list holding News and news stores only News and raises one
            // event.
            const bool present = std::any_of(FSubscriptions.begin(), FSubscriptions.end(),
                                             [&](const std::string& s) { return SameText(s, channel); });
            if (!present) {
                FSubscriptions.push_back(channel);
                added = true;
            }
        }
        // The handler runs after lock 0 is released, so a slow one does not hold up other threads
        // using the subscriptions.
        if (added && FOnSubscription)
            FOnSubscription(this, channel);
    }
}

void TqelWSConnection::DoUnSubscribe(const std::string& aChannels)
{
    for (const auto& channel : SplitStrict(aChannels)) {
        bool removed = false;
        {
            std::lock_guard l(FLocks.CSArray(0));
            const auto it = std::find_if(FSubscriptions.begin(), FSubscriptions.end(),
                                         [&](const std::string& s) { return SameText(s, channel); });
            if (it != FSubscriptions.end()) {
                // One erase is enough, because DoSubscribe never stores two names that differ only
                // in case.
                FSubscriptions.erase(it);
                removed = true;
            }
        }
        if (removed && FOnUnSubscription)
            FOnUnSubscription(this, channel);
    }
}

bool TqelWSConnection::Subscribed(const std::string& aChannel)
{
    // An empty name counts as subscribed, even for a connection without subscriptions.
    if (aChannel.empty())
        return true;
    std::lock_guard l(FLocks.CSArray(0));
    // With several names, one match is enough.
    for (const auto& channel : SplitStrict(aChannel))
        for (const auto& s : FSubscriptions)
            if (SameText(s, channel))
                return true;
    return false;
}

std::vector<std::string> TqelWSConnection::Subscriptions()
{
    std::lock_guard l(FLocks.CSArray(0));
    return FSubscriptions;
}

} // namespace qel

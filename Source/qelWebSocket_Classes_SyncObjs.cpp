#include "qelWebSocket_Classes_SyncObjs.h"

#include "qelBase_Classes.h"
#include "platform/gui/MainThreadDispatcher.h"

#include <pthread.h>

#include <cstdio>
#include <stdexcept>
#include <system_error>

namespace qel {

namespace {

std::string ReplaceFirst(std::string_view Text, std::string_view What, const std::string& With)
{
    std::string s(Text);
    if (auto pos = s.find(What); pos != std::string::npos)
        s.replace(pos, What.size(), With);
    return s;
}

char LowerAscii(char c) noexcept
{
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// Restores the executing flag however the handler leaves.
class ExecutingScope {
public:
    explicit ExecutingScope(std::atomic<bool>& Flag) : FFlag(Flag), FPrevious(Flag.exchange(true)) {}
    ~ExecutingScope() { FFlag.store(FPrevious); }
    ExecutingScope(const ExecutingScope&) = delete;
    ExecutingScope& operator=(const ExecutingScope&) = delete;

private:
    std::atomic<bool>& FFlag;
    bool FPrevious;
};

// Linux thread names hold 15 bytes; cut at a character boundary so the name stays valid UTF-8.
std::string SystemThreadName(const std::string& Name)
{
    constexpr std::size_t limit = 15;
    if (Name.size() <= limit)
        return Name;
    std::size_t n = limit;
    while (n > 0 && (static_cast<unsigned char>(Name[n]) & 0xC0) == 0x80)
        --n;
    return Name.substr(0, n);
}

} // namespace

// ---------------------------------------------------------------------------------------------
// TqelCriticalSection
// ---------------------------------------------------------------------------------------------

void TqelCriticalSection::Acquire() noexcept
{
    try {
        FMutex.lock();
    } catch (const std::system_error&) {
        // Only a broken system lock gets here; callers are not prepared for it.
    }
}

void TqelCriticalSection::Release() noexcept
{
    FMutex.unlock();
}

bool TqelCriticalSection::TryAcquire() noexcept
{
    return FMutex.try_lock();
}

// ---------------------------------------------------------------------------------------------
// TqelThreadList helpers
// ---------------------------------------------------------------------------------------------

std::string DuplicateItemMessage(const void* Item)
{
    char hex[2 * sizeof(std::uintptr_t) + 1];
    std::snprintf(hex, sizeof hex, "%jX", static_cast<std::uintmax_t>(reinterpret_cast<std::uintptr_t>(Item)));
    return ReplaceFirst(SDuplicateItem, "%x", hex);
}

void RaiseDuplicateItem(const void* Item)
{
    throw TqelWSException(DuplicateItemMessage(Item));
}

void RaiseListIndexError(std::int32_t Index)
{
    throw std::out_of_range(ReplaceFirst(SListIndexError, "%d", std::to_string(Index)));
}

// ---------------------------------------------------------------------------------------------
// TqelThreadSafeStringList
// ---------------------------------------------------------------------------------------------

std::int32_t TqelThreadSafeStringList::Add(const std::string& S)
{
    std::lock_guard l(FCS);
    FStrings.push_back(S);
    SyncCount();
    return static_cast<std::int32_t>(FStrings.size()) - 1;
}

void TqelThreadSafeStringList::Clear()
{
    std::lock_guard l(FCS);
    FStrings.clear();
    SyncCount();
}

void TqelThreadSafeStringList::Delete(std::int32_t Index)
{
    std::lock_guard l(FCS);
    At(Index);
    FStrings.erase(FStrings.begin() + Index);
    SyncCount();
}

std::int32_t TqelThreadSafeStringList::IndexOf(const std::string& S) const
{
    std::lock_guard l(FCS);
    for (std::size_t i = 0; i < FStrings.size(); ++i)
        if (SameText(FStrings[i], S))
            return static_cast<std::int32_t>(i);
    return -1;
}

std::int32_t TqelThreadSafeStringList::IndexOfName(const std::string& Name) const
{
    std::lock_guard l(FCS);
    for (std::size_t i = 0; i < FStrings.size(); ++i) {
        std::string_view s = FStrings[i];
        if (s.find(NameValueSeparator()) != std::string_view::npos && SameText(NamePart(s), Name))
            return static_cast<std::int32_t>(i);
    }
    return -1;
}

const std::string& TqelThreadSafeStringList::Strings(std::int32_t Index) const
{
    return At(Index);
}

void TqelThreadSafeStringList::SetStrings(std::int32_t Index, const std::string& S)
{
    At(Index);
    FStrings[static_cast<std::size_t>(Index)] = S;
}

std::string TqelThreadSafeStringList::Names(std::int32_t Index) const
{
    const std::string& s = At(Index);
    return s.find(NameValueSeparator()) == std::string::npos ? std::string() : std::string(NamePart(s));
}

std::string TqelThreadSafeStringList::ValueFromIndex(std::int32_t Index) const
{
    const std::string& s = At(Index);
    auto pos = s.find(NameValueSeparator());
    return pos == std::string::npos ? std::string() : s.substr(pos + 1);
}

std::string TqelThreadSafeStringList::Values(const std::string& Name) const
{
    std::int32_t i = IndexOfName(Name);
    return i < 0 ? std::string() : ValueFromIndex(i);
}

void TqelThreadSafeStringList::SetValues(const std::string& Name, const std::string& Value)
{
    std::string entry = Name + NameValueSeparator() + Value;
    if (std::int32_t i = IndexOfName(Name); i >= 0)
        SetStrings(i, entry);
    else
        Add(entry);
}

std::string TqelThreadSafeStringList::Text() const
{
    std::string text;
    for (const auto& s : FStrings) {
        text += s;
        text += '\n';
    }
    return text;
}

const std::string& TqelThreadSafeStringList::At(std::int32_t Index) const
{
    if (Index < 0 || static_cast<std::size_t>(Index) >= FStrings.size())
        RaiseListIndexError(Index);
    return FStrings[static_cast<std::size_t>(Index)];
}

bool TqelThreadSafeStringList::SameText(std::string_view A, std::string_view B) const noexcept
{
    if (CaseSensitive())
        return A == B;
    return A.size() == B.size() &&
           std::equal(A.begin(), A.end(), B.begin(), [](char x, char y) { return LowerAscii(x) == LowerAscii(y); });
}

std::string_view TqelThreadSafeStringList::NamePart(std::string_view S) const noexcept
{
    return S.substr(0, S.find(NameValueSeparator()));
}

void TqelThreadSafeStringList::SyncCount() noexcept
{
    FCount.store(static_cast<std::int32_t>(FStrings.size()), std::memory_order_release);
}

// ---------------------------------------------------------------------------------------------
// TqelLockSet
// ---------------------------------------------------------------------------------------------

TqelCriticalSection& TqelLockSet::CSArray(std::int32_t Index)
{
    if (Index < 0 || Index >= LockCount)
        throw std::out_of_range("Lock index out of range (" + std::to_string(Index) + ")");
    return FCSArray[static_cast<std::size_t>(Index)];
}

// ---------------------------------------------------------------------------------------------
// TqelIdThread
// ---------------------------------------------------------------------------------------------

TqelIdThread::~TqelIdThread()
{
    // With a keep-alive reference the worker is past Execute here: joining is short, and on the
    // worker itself (it dropped the last reference) the thread can only be let go.
    std::lock_guard l(FThreadMutex);
    if (!FThread.joinable())
        return;
    if (FThread.get_id() == std::this_thread::get_id())
        FThread.detach();
    else
        FThread.join();
}

void TqelIdThread::Terminate() noexcept
{
    {
        std::lock_guard l(FWakeMutex);
        FTerminated.store(true);
    }
    FWake.notify_all();
}

void TqelIdThread::WaitFor()
{
    std::lock_guard l(FThreadMutex);
    if (FThread.joinable() && FThread.get_id() != std::this_thread::get_id())
        FThread.join();
}

void TqelIdThread::Start(std::shared_ptr<void> KeepAlive)
{
    std::lock_guard l(FThreadMutex);
    if (FStarted.exchange(true))
        return;
    FThread = std::thread(&TqelIdThread::Run, this, std::move(KeepAlive));
}

void TqelIdThread::Run(std::shared_ptr<void> KeepAlive)
{
    FThreadID.store(std::this_thread::get_id());
    try {
        Execute();
    } catch (...) {
        // Nothing leaves a thread; Execute reports what it can.
    }
    FThreadID.store(std::thread::id()); // a later thread may get the same identifier
    {
        std::lock_guard l(FWakeMutex);
        FFinished.store(true);
    }
    FWake.notify_all(); // WaitEnded
    platform::gui::MainThreadDispatcher::NotifyChanged(); // a main thread pumping in FreeTimer
    KeepAlive.reset(); // may destroy *this: not touched from here on
}

bool TqelIdThread::WaitEnded(std::chrono::steady_clock::time_point aDeadline)
{
    std::unique_lock l(FWakeMutex);
    return FWake.wait_until(l, aDeadline, [this] { return !FStarted.load() || FFinished.load(); });
}

bool TqelIdThread::SleepFor(std::chrono::milliseconds Duration)
{
    std::unique_lock l(FWakeMutex);
    return !FWake.wait_for(l, Duration, [this] { return FTerminated.load(); });
}

// ---------------------------------------------------------------------------------------------
// TqelTimer
// ---------------------------------------------------------------------------------------------

std::shared_ptr<TqelTimer> TqelTimer::Create()
{
    return std::make_shared<TqelTimer>();
}

TqelTimer::~TqelTimer()
{
    Terminate();
}

void TqelTimer::SetEnabled(bool aValue)
{
    if (!aValue) {
        FEnabled.store(false);
        Terminate();
        return;
    }
    if (Terminated() || FEnabled.load())
        return;
    auto self = shared_from_this(); // throws std::bad_weak_ptr when not owned by a shared_ptr
    FEnabled.store(true);
    Start(std::move(self));
}

TqelTimerEvent TqelTimer::OnTimer() const
{
    std::lock_guard l(FPropsMutex);
    return FOnTimer;
}

void TqelTimer::SetOnTimer(TqelTimerEvent aValue)
{
    std::lock_guard l(FPropsMutex);
    FOnTimer = std::move(aValue);
}

TqelTimerExceptionEvent TqelTimer::OnException() const
{
    std::lock_guard l(FPropsMutex);
    return FOnException;
}

void TqelTimer::SetOnException(TqelTimerExceptionEvent aValue)
{
    std::lock_guard l(FPropsMutex);
    FOnException = std::move(aValue);
}

std::string TqelTimer::Name() const
{
    std::lock_guard l(FPropsMutex);
    return FName;
}

void TqelTimer::SetName(const std::string& aValue)
{
    std::lock_guard l(FPropsMutex);
    FName = aValue;
    FNameChanged = true;
}

void TqelTimer::Execute()
{
    while (!Terminated()) {
        ApplyName();
        try {
            RunPeriod();
        } catch (...) {
            // An error outside a handler ends the period; the next one starts as usual.
            try {
                DoException(std::current_exception());
            } catch (...) {
            }
        }
    }
}

void TqelTimer::RunPeriod()
{
    // The period in whole sleep steps, slept at once (an idle timer wakes only to tick); ending
    // the timer cuts the sleep short.
    const std::int64_t interval = Interval();
    const std::int64_t steps = interval > 0 ? (interval + SleepStep - 1) / SleepStep : 0;
    const auto due = std::chrono::steady_clock::now() + std::chrono::milliseconds(steps * SleepStep);
    while (!Terminated()) {
        const auto left = due - std::chrono::steady_clock::now();
        if (left <= std::chrono::steady_clock::duration::zero()) {
            DeliverTick();
            return;
        }
        SleepFor(std::chrono::ceil<std::chrono::milliseconds>(left));
    }
}

void TqelTimer::DeliverTick()
{
    // Ticks run on the main thread hold only a weak reference: a tick still queued when the
    // timer has been freed or told to end is dropped.
    auto run = [weak = weak_from_this()] {
        if (auto timer = weak.lock(); timer && !timer->Terminated())
            timer->DoTimer();
    };
    switch (NotifyEvents()) {
    case neNoSync:
        DoTimer();
        break;
    case neAsynchronous:
        platform::gui::MainDispatcher().Queue([run] {
            try {
                run();
            } catch (...) {
                // No OnException and nobody waiting: dropped.
            }
        });
        break;
    case neSynchronous:
        platform::gui::MainDispatcher().Synchronize(run);
        break;
    }
}

void TqelTimer::DoTimer()
{
    auto onTimer = OnTimer();
    if (!onTimer)
        return;
    ExecutingScope executing(FExecuting);
    try {
        onTimer(this);
    } catch (...) {
        auto onException = OnException();
        if (!onException)
            throw;
        onException(this, std::current_exception());
    }
}

void TqelTimer::DoException(std::exception_ptr E)
{
    auto onException = OnException();
    if (!onException)
        return;
    ExecutingScope executing(FExecuting);
    onException(this, std::move(E));
}

void TqelTimer::ApplyName()
{
    std::string name;
    {
        std::lock_guard l(FPropsMutex);
        if (!FNameChanged)
            return;
        FNameChanged = false;
        name = SystemThreadName(FName);
    }
    pthread_setname_np(pthread_self(), name.c_str());
}

// ---------------------------------------------------------------------------------------------
// Freeing a timer
// ---------------------------------------------------------------------------------------------

// How long FreeTimer waits for the timer's thread to end.
constexpr auto kFreeTimerWait = std::chrono::milliseconds(1001);

void FreeTimer(std::shared_ptr<TqelTimer>& Timer)
{
    std::shared_ptr<TqelTimer> timer = std::move(Timer);
    Timer.reset();
    if (!timer)
        return;
    if (timer->IsCurrentThread() || timer->Executing()) {
        // Waiting here would wait on ourselves: the thread's own reference frees it at its end.
        timer->SetEnabled(false);
        return;
    }
    timer->SetEnabled(false);
    // A tick waiting in Synchronize needs the main thread to run its queue to see the end;
    // elsewhere the wait sleeps until the thread announces its own end.
    const auto ended = [&timer] { return !timer->Started() || timer->Finished(); };
    const auto deadline = std::chrono::steady_clock::now() + kFreeTimerWait;
    auto& dispatcher = platform::gui::MainDispatcher();
    if (timer->NotifyEvents() != neNoSync && dispatcher.IsMainThread())
        dispatcher.WaitPumping(ended, deadline);
    else
        timer->WaitEnded(deadline);
    if (timer->Finished())
        timer->WaitFor(); // the thread has let go of its reference: ours is the last
}

} // namespace qel

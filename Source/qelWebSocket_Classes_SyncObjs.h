#pragma once
// Locks, locked lists and the looping timer thread shared by components, connections and queues.
#include "qelWebSocket_Types.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace qel {

// ---------------------------------------------------------------------------------------------
// Re-entrant lock
// ---------------------------------------------------------------------------------------------

// The same thread may take it again and must release it as many times. BasicLockable, so
// std::lock_guard / std::unique_lock work with it.
class TqelCriticalSection {
public:
    TqelCriticalSection() = default;
    TqelCriticalSection(const TqelCriticalSection&) = delete;
    TqelCriticalSection& operator=(const TqelCriticalSection&) = delete;

    // Errors of the system lock are swallowed.
    void Acquire() noexcept;
    void Release() noexcept;
    // Returns at once; true when the lock was taken.
    bool TryAcquire() noexcept;

    void lock() noexcept { Acquire(); }
    void unlock() noexcept { Release(); }
    bool try_lock() noexcept { return TryAcquire(); }

private:
    std::recursive_mutex FMutex;
};

// ---------------------------------------------------------------------------------------------
// Locked pointer list
// ---------------------------------------------------------------------------------------------

enum TDuplicates : std::uint8_t { dupIgnore, dupAccept, dupError };
enum TqelThreadListType : std::uint8_t { tdlThreadDictionary, tdlOnlyThread, tdlOnlyDictionary };
// Where RemoveItem starts looking.
enum TDirection : std::uint8_t { FromBeginning, FromEnd };

// Message raised by Add under dupError; "%x" is replaced by the pointer value in hexadecimal.
constexpr std::string_view SDuplicateItem = "List does not allow duplicates ($0%x)";
constexpr std::string_view SListIndexError = "List index out of bounds (%d)";

// "List does not allow duplicates ($0…)" with the upper-case hexadecimal value of Item.
std::string DuplicateItemMessage(const void* Item);
// Raises TqelWSException with DuplicateItemMessage(Item).
[[noreturn]] void RaiseDuplicateItem(const void* Item);
// Raises std::out_of_range.
[[noreturn]] void RaiseListIndexError(std::int32_t Index);

// An ordered list of T* guarded by one TqelCriticalSection. The list never owns the items.
template <class T>
class TqelThreadList {
public:
    using List = std::vector<T*>;

    TqelThreadList() = default;
    TqelThreadList(const TqelThreadList&) = delete;
    TqelThreadList& operator=(const TqelThreadList&) = delete;
    ~TqelThreadList()
    {
        std::lock_guard l(FLock);
        FList.clear();
        FList.shrink_to_fit();
    }

    TDuplicates Duplicates() const noexcept { return FDuplicates.load(); }
    void SetDuplicates(TDuplicates aValue) noexcept { FDuplicates.store(aValue); }

    // Only the plain list kind exists: writing any kind stores tdlOnlyThread.
    TqelThreadListType ListType() const noexcept { return FListType; }
    void SetListType(TqelThreadListType) noexcept { FListType = tdlOnlyThread; }

    void Add(T* Item)
    {
        std::lock_guard l(FLock);
        if (FDuplicates.load() != dupAccept && Find(Item, FromBeginning) != FList.end()) {
            if (FDuplicates.load() == dupError)
                RaiseDuplicateItem(static_cast<const void*>(Item));
            return;
        }
        FList.push_back(Item);
        SyncCount();
    }

    // The keyed operations ignore the key and act like their plain counterparts.
    void AddKey(const std::string& Key, T* Item) { Add(Item); }
    void DeleteKey(const std::string& Key, std::int32_t Index) { Delete(Index); }
    T* GetValue(const std::string& Key) const noexcept { return nullptr; }

    void Clear()
    {
        std::lock_guard l(FLock);
        FList.clear();
        SyncCount();
    }

    void Delete(std::int32_t Index)
    {
        std::lock_guard l(FLock);
        if (Index < 0 || static_cast<std::size_t>(Index) >= FList.size())
            RaiseListIndexError(Index);
        FList.erase(FList.begin() + Index);
        SyncCount();
    }

    // Removes the first occurrence from the start; nothing when absent.
    void Remove(T* Item) { RemoveItem(Item, FromBeginning); }

    void RemoveItem(T* Item, TDirection Direction)
    {
        std::lock_guard l(FLock);
        auto it = Find(Item, Direction);
        if (it == FList.end())
            return;
        FList.erase(it);
        SyncCount();
    }

    // Takes the lock and hands out the inner list; every LockList needs its UnlockList.
    List& LockList() noexcept
    {
        FLock.Acquire();
        return FList;
    }
    void UnlockList() noexcept
    {
        SyncCount(); // the caller may have changed the list directly
        FLock.Release();
    }

    // Read without the lock: may be stale while another thread changes the list.
    bool IsEmpty() const noexcept { return FCount.load(std::memory_order_acquire) == 0; }
    std::int32_t Count() const noexcept { return FCount.load(std::memory_order_acquire); }

private:
    typename List::iterator Find(T* Item, TDirection Direction)
    {
        if (Direction == FromBeginning)
            return std::find(FList.begin(), FList.end(), Item);
        auto rit = std::find(FList.rbegin(), FList.rend(), Item);
        return rit == FList.rend() ? FList.end() : std::prev(rit.base());
    }
    void SyncCount() noexcept
    {
        FCount.store(static_cast<std::int32_t>(FList.size()), std::memory_order_release);
    }

    TqelCriticalSection FLock;
    List FList;
    std::atomic<std::int32_t> FCount{0};
    std::atomic<TDuplicates> FDuplicates{dupIgnore};
    TqelThreadListType FListType = tdlOnlyThread;
};

// ---------------------------------------------------------------------------------------------
// Locked string list
// ---------------------------------------------------------------------------------------------

// A name=value string list with its own lock. Add, Clear, Delete, IndexOf and IndexOfName take
// the lock; every other operation does not, so a caller that reads or writes entries while
// other threads may change the list holds CS() around the whole use.
class TqelThreadSafeStringList {
public:
    TqelThreadSafeStringList() = default;
    TqelThreadSafeStringList(const TqelThreadSafeStringList&) = delete;
    TqelThreadSafeStringList& operator=(const TqelThreadSafeStringList&) = delete;

    // Locked.
    std::int32_t Add(const std::string& S);
    void Clear();
    void Delete(std::int32_t Index);
    std::int32_t IndexOf(const std::string& S) const;
    std::int32_t IndexOfName(const std::string& Name) const;

    // Unlocked.
    std::int32_t Count() const noexcept { return FCount.load(std::memory_order_acquire); }
    const std::string& Strings(std::int32_t Index) const;
    void SetStrings(std::int32_t Index, const std::string& S);
    // The part before the first separator; empty when there is none.
    std::string Names(std::int32_t Index) const;
    // The part after the first separator; empty when there is none.
    std::string ValueFromIndex(std::int32_t Index) const;
    // The value of the first entry named Name; empty when there is none.
    std::string Values(const std::string& Name) const;
    // Replaces the value of the first entry named Name, or appends "Name=Value".
    void SetValues(const std::string& Name, const std::string& Value);
    // Entries joined with line feeds, each one ended by one.
    std::string Text() const;

    // Comparisons in IndexOf and IndexOfName ignore ASCII case unless set.
    bool CaseSensitive() const noexcept { return FCaseSensitive.load(); }
    void SetCaseSensitive(bool aValue) noexcept { FCaseSensitive.store(aValue); }
    char NameValueSeparator() const noexcept { return FNameValueSeparator.load(); }
    void SetNameValueSeparator(char aValue) noexcept { FNameValueSeparator.store(aValue); }

    TqelCriticalSection& CS() noexcept { return FCS; }

private:
    const std::string& At(std::int32_t Index) const;
    bool SameText(std::string_view A, std::string_view B) const noexcept;
    std::string_view NamePart(std::string_view S) const noexcept;
    void SyncCount() noexcept;

    mutable TqelCriticalSection FCS;
    std::vector<std::string> FStrings;
    std::atomic<std::int32_t> FCount{0};
    std::atomic<bool> FCaseSensitive{false};
    std::atomic<char> FNameValueSeparator{'='};
};

// ---------------------------------------------------------------------------------------------
// Lock sets of components and connections
// ---------------------------------------------------------------------------------------------

// One main lock and six more addressed by index 0 to 5, created and freed with their owner.
class TqelLockSet {
public:
    static constexpr std::int32_t LockCount = 6;

    TqelLockSet() = default;
    TqelLockSet(const TqelLockSet&) = delete;
    TqelLockSet& operator=(const TqelLockSet&) = delete;

    void EnterCS() noexcept { FCS.Acquire(); }
    void LeaveCS() noexcept { FCS.Release(); }
    // Index outside 0..5 raises std::out_of_range.
    void EnterCS(std::int32_t Index) { CSArray(Index).Acquire(); }
    void LeaveCS(std::int32_t Index) { CSArray(Index).Release(); }

    TqelCriticalSection& CS() noexcept { return FCS; }
    TqelCriticalSection& CSArray(std::int32_t Index);

    // False once the owner has begun its teardown. The locks themselves stay usable until the
    // set is destroyed, so a thread that entered before the teardown can still leave.
    bool AssignedCS() const noexcept { return FAssigned.load(std::memory_order_acquire); }
    void ReleaseCS() noexcept { FAssigned.store(false, std::memory_order_release); }

private:
    TqelCriticalSection FCS;
    std::array<TqelCriticalSection, LockCount> FCSArray;
    std::atomic<bool> FAssigned{true};
};

// ---------------------------------------------------------------------------------------------
// Threads
// ---------------------------------------------------------------------------------------------

// A worker thread that remembers the identifier of the thread it runs on.
//
// Start() hands the thread a keep-alive reference that it holds until Execute has returned and
// the finished flag is set; after dropping it the thread never touches the object again. So a
// derived object owned by std::shared_ptr and started with its own shared_ptr can never be
// destroyed while Execute runs, and when the last reference goes on the worker itself the
// destructor detaches instead of joining. Without a keep-alive reference the owner calls
// Terminate and WaitFor before destroying the object.
class TqelIdThread {
public:
    TqelIdThread() = default;
    TqelIdThread(const TqelIdThread&) = delete;
    TqelIdThread& operator=(const TqelIdThread&) = delete;
    virtual ~TqelIdThread();

    // The running thread's identifier; empty before it starts and after Execute has returned.
    std::thread::id ThreadID() const noexcept { return FThreadID.load(); }
    bool IsCurrentThread() const noexcept { return FThreadID.load() == std::this_thread::get_id(); }

    // Asks Execute to end and wakes a pending SleepFor.
    void Terminate() noexcept;
    bool Terminated() const noexcept { return FTerminated.load(); }
    bool Started() const noexcept { return FStarted.load(); }
    // True once Execute has returned.
    bool Finished() const noexcept { return FFinished.load(); }
    // Waits for the thread to end (joins it); nothing when called on the thread itself.
    void WaitFor();
    // Waits until Execute has returned or the deadline passes; true when it has (or never ran).
    bool WaitEnded(std::chrono::steady_clock::time_point aDeadline);

protected:
    // Runs Execute on a new thread, once; the thread holds KeepAlive until Execute returns.
    void Start(std::shared_ptr<void> KeepAlive);
    virtual void Execute() = 0;
    // Waits Duration or until Terminate; returns false when terminated.
    bool SleepFor(std::chrono::milliseconds Duration);

private:
    void Run(std::shared_ptr<void> KeepAlive);

    std::mutex FThreadMutex; // guards FThread
    std::thread FThread;
    std::atomic<std::thread::id> FThreadID{};
    std::atomic<bool> FStarted{false};
    std::atomic<bool> FTerminated{false};
    std::atomic<bool> FFinished{false};
    std::mutex FWakeMutex;
    std::condition_variable FWake;
};

class TqelTimer;
using TqelTimerEvent = std::function<void(TqelTimer* Sender)>;
using TqelTimerExceptionEvent = std::function<void(TqelTimer* Sender, std::exception_ptr E)>;

// A looping timer on a thread of its own. Always owned by std::shared_ptr (Create or
// make_shared): the running thread holds a reference too, so the timer lives until its thread
// ends. An owner disables it or calls FreeTimer; dropping the last owner reference of an enabled
// timer leaves it ticking.
class TqelTimer final : public TqelIdThread, public std::enable_shared_from_this<TqelTimer> {
public:
    static constexpr std::int32_t DefaultInterval = 60000;
    // A period is a whole number of these steps.
    static constexpr std::int32_t SleepStep = 100;

    static std::shared_ptr<TqelTimer> Create();
    TqelTimer() = default;
    ~TqelTimer() override;

    std::int32_t Interval() const noexcept { return FInterval.load(); }
    void SetInterval(std::int32_t aValue) noexcept { FInterval.store(aValue); }

    // true starts the first period; false ends the thread for good (a disabled timer is not
    // started again). Enabling needs the timer to be owned by std::shared_ptr.
    bool Enabled() const noexcept { return FEnabled.load(); }
    void SetEnabled(bool aValue);

    TwsNotifyEvent NotifyEvents() const noexcept { return FNotifyEvents.load(); }
    void SetNotifyEvents(TwsNotifyEvent aValue) noexcept { FNotifyEvents.store(aValue); }

    TqelTimerEvent OnTimer() const;
    void SetOnTimer(TqelTimerEvent aValue);
    TqelTimerExceptionEvent OnException() const;
    void SetOnException(TqelTimerExceptionEvent aValue);

    // True while OnTimer or OnException runs.
    bool Executing() const noexcept { return FExecuting.load(); }

    // Also names the system thread (first 15 bytes) at the start of the next period.
    std::string Name() const;
    void SetName(const std::string& aValue);

protected:
    void Execute() override;

private:
    void RunPeriod();
    void DeliverTick();
    void DoTimer();
    void DoException(std::exception_ptr E);
    void ApplyName();

    std::atomic<std::int32_t> FInterval{DefaultInterval};
    std::atomic<bool> FEnabled{false};
    std::atomic<TwsNotifyEvent> FNotifyEvents{neNoSync};
    std::atomic<bool> FExecuting{false};
    mutable std::mutex FPropsMutex; // guards the handlers and the name
    TqelTimerEvent FOnTimer;
    TqelTimerExceptionEvent FOnException;
    std::string FName;
    bool FNameChanged = false;
};

// Frees a timer held in a field; the field is cleared in every case. From another thread while
// no handler runs: tells the timer to end and waits up to about a second (1 ms steps, pumping
// the main-thread queue when called there) before letting go. From the timer's own thread, or
// while a handler runs: tells it to end and lets the thread free it when it ends.
void FreeTimer(std::shared_ptr<TqelTimer>& Timer);

} // namespace qel

/*
 * Exercises a re-entrant critical section, a locked pointer list, a locked string list, a set of
 * numbered locks and a threaded timer, including ways of freeing that timer. The lock tests probe
 * from a second thread, since the holder itself can always enter again. The timer tests run real
 * threads against real time: handlers report through atomics and promises, and the test thread
 * polls with a deadline. Handlers capture the test's locals by reference, so a timer has to be
 * finished or freed before those locals go. The last group installs a dispatcher as the main one,
 * and there ticks run only when the test pumps it.
 */
#include "qelWebSocket_Classes_SyncObjs.h"

#include "qelBase_Classes.h"
#include "platform/gui/MainThreadDispatcher.h"
#include "platform/gui/RunLoopDispatcher.h"

#include <gtest/gtest.h>

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using qel::TqelTimer;
using Clock = std::chrono::steady_clock;

namespace {

// Polls about every millisecond until the predicate holds. The predicate is tested before the
// clock, so it runs at least once even with a zero timeout, and a condition that comes true during
// the last sleep still counts as success.
template <class Pred>
bool WaitUntil(Pred pred, std::chrono::milliseconds timeout = 3000ms)
{
    const auto until = Clock::now() + timeout;
    while (!pred()) {
        if (Clock::now() >= until)
            return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

std::int64_t MsSince(Clock::time_point start)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// Tries the lock on a fresh thread, because TryAcquire on the holder's own thread would succeed
// and prove nothing. A successful try is released again on that same thread, and get() waits for
// the thread's result, so the probe leaves the lock as it found it. Returns true if the try
// failed.
bool TakenByOtherThread(qel::TqelCriticalSection& cs)
{
    return std::async(std::launch::async, [&cs] {
               if (!cs.TryAcquire())
                   return false;
               cs.Release();
               return true;
           }).get() == false;
}

// A busy timer is nearly always inside a handler, where FreeTimer lets it end on its own; stop
// it first so that no handler touches this test's stack after the test returns.
void StopAndFree(std::shared_ptr<TqelTimer>& timer)
{
    timer->SetEnabled(false);
    // The thread has to be finished here, not just disabled: a handler already under way may still
    // be using locals that the calling test captured by reference.
    ASSERT_TRUE(WaitUntil([&] { return timer->Finished(); }));
    qel::FreeTimer(timer);
    EXPECT_EQ(timer, nullptr);
}

// Fake item addresses: the lists never dereference what they hold.
int* Item(std::uintptr_t v)
{
    return reinterpret_cast<int*>(v);
}

} // namespace

// ---------------------------------------------------------------------------------------------
// TqelCriticalSection
// ---------------------------------------------------------------------------------------------

TEST(SyncObjsCriticalSection, SameThreadReentersAndMustReleaseAsOftenAsAcquired)
{
    qel::TqelCriticalSection cs;
    cs.Acquire();
    cs.Acquire();
    EXPECT_TRUE(cs.TryAcquire()); // third hold, same thread
    EXPECT_TRUE(TakenByOtherThread(cs));
    // Three holds are outstanding at this point. Two releases leave one, so the other thread is
    // still shut out, and only the third release opens the lock.
    cs.Release();
    cs.Release();
    EXPECT_TRUE(TakenByOtherThread(cs)) << "one hold is still outstanding";
    cs.Release();
    EXPECT_FALSE(TakenByOtherThread(cs));
}

TEST(SyncObjsCriticalSection, LockGuardExcludesOtherThreads)
{
    qel::TqelCriticalSection cs;
    std::int64_t counter = 0; // plain on purpose: ThreadSanitizer flags any unguarded access
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 5000; ++i) {
                std::lock_guard l(cs);
                // The second guard takes the lock again on the same thread, so each increment runs
                // under two holds and both have to be undone before another thread gets in. Four
                // threads of 5000 rounds give 20000.
                std::lock_guard again(cs);
                ++counter;
            }
        });
    for (auto& th : threads)
        th.join();
    EXPECT_EQ(counter, 20000);
}

// ---------------------------------------------------------------------------------------------
// TqelThreadList
// ---------------------------------------------------------------------------------------------

TEST(SyncObjsThreadList, DefaultsToIgnoringDuplicatesAndTheOnlyThreadKind)
{
    qel::TqelThreadList<int> list;
    EXPECT_EQ(list.Duplicates(), qel::dupIgnore);
    EXPECT_EQ(list.ListType(), qel::tdlOnlyThread);
    EXPECT_TRUE(list.IsEmpty());
}

// One duplicate mode with the outcome of adding the same pointer twice: the resulting count, and
// whether the second add throws. A refused add leaves the first entry in place, so dupError still
// expects a count of 1.
struct DuplicatesCase {
    qel::TDuplicates mode;
    std::int32_t countAfterTwoAdds;
    bool throws;
};

class SyncObjsThreadListDuplicates : public ::testing::TestWithParam<DuplicatesCase> {};

TEST_P(SyncObjsThreadListDuplicates, SecondAddOfTheSamePointer)
{
    const auto& c = GetParam();
    qel::TqelThreadList<int> list;
    list.SetDuplicates(c.mode);
    list.Add(Item(0x1A2B));
    if (c.throws)
        EXPECT_THROW(list.Add(Item(0x1A2B)), qel::TqelWSException);
    else
        EXPECT_NO_THROW(list.Add(Item(0x1A2B)));
    EXPECT_EQ(list.Count(), c.countAfterTwoAdds);
}

INSTANTIATE_TEST_SUITE_P(Modes, SyncObjsThreadListDuplicates,
                         ::testing::Values(DuplicatesCase{qel::dupIgnore, 1, false},
                                           DuplicatesCase{qel::dupAccept, 2, false},
                                           DuplicatesCase{qel::dupError, 1, true}));

TEST(SyncObjsThreadList, DuplicateErrorNamesThePointerInUpperCaseHex)
{
    qel::TqelThreadList<int> list;
    list.SetDuplicates(qel::dupError);
    list.Add(Item(0xBEEF0A));
    try {
        list.Add(Item(0xBEEF0A));
        FAIL() << "no exception";
    } catch (const qel::TqelWSException& e) {
        // The six digits of 0xBEEF0A come out with a leading zero, in upper case and behind a
        // dollar sign. The comparison is exact, so any change to the wording or the padding fails
        // here.
        EXPECT_STREQ(e.what(), "List does not allow duplicates ($0BEEF0A)");
    }
}

// The setter accepts the other kinds without an error but does not keep them: whichever is
// written, tdlOnlyThread is read back.
TEST(SyncObjsThreadList, WritingAnyListTypeStoresOnlyThread)
{
    qel::TqelThreadList<int> list;
    for (auto kind : {qel::tdlThreadDictionary, qel::tdlOnlyDictionary, qel::tdlOnlyThread}) {
        list.SetListType(kind);
        EXPECT_EQ(list.ListType(), qel::tdlOnlyThread);
    }
}

TEST(SyncObjsThreadList, KeyedOperationsIgnoreTheKey)
{
    qel::TqelThreadList<int> list;
    list.AddKey("a", Item(0x10));
    list.AddKey("b", Item(0x20));
    EXPECT_EQ(list.GetValue("a"), nullptr);
    // Only the index counts. Index 0 holds 0x10, which was added under "a", so that item goes
    // although the key says "b", and 0x20 remains.
    list.DeleteKey("b", 0);
    // LockList hands out a reference to the inner vector and keeps the list locked until
    // UnlockList, so the comparison has to happen between the two calls.
    auto& inner = list.LockList();
    EXPECT_EQ(inner, (std::vector<int*>{Item(0x20)}));
    list.UnlockList();
}

// One removal from the list A B A C A. With useRemoveItem false the test calls Remove, which takes
// no direction, so the direction in such a row has no effect. The expected field is the whole list
// afterwards, in order.
struct RemoveCase {
    const char* name;
    std::uintptr_t item;
    bool useRemoveItem;
    qel::TDirection direction;
    std::vector<std::uintptr_t> expected;
};

class SyncObjsThreadListRemove : public ::testing::TestWithParam<RemoveCase> {};

TEST_P(SyncObjsThreadListRemove, TakesOutOneOccurrence)
{
    const auto& c = GetParam();
    qel::TqelThreadList<int> list;
    list.SetDuplicates(qel::dupAccept);
    // Duplicates have to be accepted for this setup, otherwise the list would shrink to A B C and
    // the direction would make no difference. With three A's, removing from the beginning leaves B
    // A C A and removing from the end leaves A B A C.
    for (std::uintptr_t v : {0xA, 0xB, 0xA, 0xC, 0xA})
        list.Add(Item(v));
    if (c.useRemoveItem)
        list.RemoveItem(Item(c.item), c.direction);
    else
        list.Remove(Item(c.item));
    std::vector<int*> expected;
    for (auto v : c.expected)
        expected.push_back(Item(v));
    // EXPECT_EQ does not leave the function on a mismatch, so UnlockList below runs either way and
    // pairs with this LockList.
    EXPECT_EQ(list.LockList(), expected);
    list.UnlockList();
}

INSTANTIATE_TEST_SUITE_P(
    Directions, SyncObjsThreadListRemove,
    ::testing::Values(RemoveCase{"RemoveFirst", 0xA, false, qel::FromBeginning, {0xB, 0xA, 0xC, 0xA}},
                      RemoveCase{"FromBeginning", 0xA, true, qel::FromBeginning, {0xB, 0xA, 0xC, 0xA}},
                      RemoveCase{"FromEnd", 0xA, true, qel::FromEnd, {0xA, 0xB, 0xA, 0xC}},
                      RemoveCase{"SingleFromEnd", 0xB, true, qel::FromEnd, {0xA, 0xA, 0xC, 0xA}},
                      RemoveCase{"Absent", 0xD, false, qel::FromBeginning, {0xA, 0xB, 0xA, 0xC, 0xA}},
                      RemoveCase{"AbsentFromEnd", 0xD, true, qel::FromEnd, {0xA, 0xB, 0xA, 0xC, 0xA}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SyncObjsThreadList, DeleteByIndexAndOutOfRange)
{
    qel::TqelThreadList<int> list;
    list.Add(Item(1));
    list.Add(Item(2));
    // With two items the valid indexes are 0 and 1, so 2 is the first one past the end. Both
    // failed deletes must leave the list alone, since the count is 1 after the one valid delete.
    EXPECT_THROW(list.Delete(2), std::out_of_range);
    EXPECT_THROW(list.Delete(-1), std::out_of_range);
    list.Delete(0);
    EXPECT_EQ(list.Count(), 1);
    list.Clear();
    EXPECT_TRUE(list.IsEmpty());
}

TEST(SyncObjsThreadList, LockListHoldsOffOtherThreadsAndIsEmptySeesDirectChanges)
{
    qel::TqelThreadList<int> list;
    auto& inner = list.LockList();
    std::atomic<bool> added{false};
    std::thread other([&] {
        list.Add(Item(7));
        added = true;
    });
    // Gives the other thread ample time to reach Add. The flag is set only after Add returns, so
    // its staying false shows that Add is blocked by the lock held here.
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(added.load()) << "Add ran while the list was locked";
    // Changes the vector directly, without the list's own Add. Together with the other thread's
    // item this makes two, so Count and IsEmpty have to follow the vector itself and not a tally
    // kept by Add and Remove.
    inner.push_back(Item(8));
    list.UnlockList();
    other.join();
    EXPECT_EQ(list.Count(), 2);
    EXPECT_FALSE(list.IsEmpty());

    list.LockList().clear();
    list.UnlockList();
    EXPECT_TRUE(list.IsEmpty());
}

TEST(SyncObjsThreadList, ConcurrentAddsAndRemovesKeepEveryItemOnce)
{
    qel::TqelThreadList<int> list;
    std::atomic<bool> stop{false};
    // Calls IsEmpty without locking the list, all the while the writers change it, so that a
    // thread checker can see any unguarded access inside it.
    std::thread poller([&] {
        while (!stop)
            (void)list.IsEmpty();
    });
    std::vector<std::thread> writers;
    for (std::uintptr_t t = 0; t < 4; ++t)
        writers.emplace_back([&list, t] {
            for (std::uintptr_t i = 1; i <= 500; ++i) {
                // Each writer has its own range, 1 to 500, 1001 to 1500 and so on, so no two
                // writers ever add the same pointer. Starting i at 1 keeps the null pointer out of
                // the list.
                list.Add(Item(t * 1000 + i));
                list.Add(Item(t * 1000 + i)); // ignored
                // The second add was ignored, so one Remove takes the item out completely. Each
                // writer thus keeps its 250 odd numbers, which makes 1000 in all.
                if (i % 2 == 0)
                    list.Remove(Item(t * 1000 + i));
            }
        });
    for (auto& w : writers)
        w.join();
    stop = true;
    poller.join();
    EXPECT_EQ(list.Count(), 4 * 250);
}

// ---------------------------------------------------------------------------------------------
// TqelThreadSafeStringList
// ---------------------------------------------------------------------------------------------

TEST(SyncObjsThreadSafeStringList, NameValueLookupIgnoresCaseByDefault)
{
    qel::TqelThreadSafeStringList list;
    EXPECT_EQ(list.Add("Host=127.0.0.1"), 0);
    EXPECT_EQ(list.Add("plain"), 1);
    EXPECT_EQ(list.Add("Port=8443"), 2);
    EXPECT_EQ(list.IndexOf("PLAIN"), 1);
    EXPECT_EQ(list.IndexOfName("port"), 2);
    EXPECT_EQ(list.IndexOfName("plain"), -1) << "an entry without separator has no name";
    EXPECT_EQ(list.Values("HOST"), "127.0.0.1");
    EXPECT_EQ(list.Names(2), "Port");
    // An entry without a separator still has an index, but its value reads as an empty string,
    // just as a lookup by name does not find it.
    EXPECT_EQ(list.ValueFromIndex(1), "");

    list.SetCaseSensitive(true);
    EXPECT_EQ(list.IndexOf("PLAIN"), -1);
    EXPECT_EQ(list.IndexOfName("port"), -1);
}

TEST(SyncObjsThreadSafeStringList, SetValuesReplacesOrAppendsAndDeleteShifts)
{
    qel::TqelThreadSafeStringList list;
    list.SetValues("a", "1");
    list.SetValues("b", "2");
    // Names match without regard to case, so this overwrites the entry "a" at its old position
    // instead of appending a third one.
    list.SetValues("A", "3");
    EXPECT_EQ(list.Text(), "A=3\nb=2\n"); // the entry takes the name as written
    list.Delete(0);
    EXPECT_EQ(list.Strings(0), "b=2");
    // Deleting index 0 moved "b=2" down to 0. One entry is left, so index 1 is now out of range.
    EXPECT_THROW(list.Delete(1), std::out_of_range);
    list.Clear();
    EXPECT_EQ(list.Count(), 0);
}

TEST(SyncObjsThreadSafeStringList, ConcurrentAddsAreAllKept)
{
    qel::TqelThreadSafeStringList list;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&list, t] {
            for (int i = 0; i < 300; ++i) {
                list.Add(std::to_string(t) + "=" + std::to_string(i));
                (void)list.Count();
            }
        });
    for (auto& th : threads)
        th.join();
    EXPECT_EQ(list.Count(), 1200);
    // All 300 entries of thread 3 share the name "3", and a lookup returns the first. However the
    // threads interleave, one thread's own adds stay in order, so the first is "3=0".
    EXPECT_EQ(list.Values("3"), "0");
}

// ---------------------------------------------------------------------------------------------
// TqelLockSet
// ---------------------------------------------------------------------------------------------

TEST(SyncObjsLockSet, NumberedLocksAreIndependentOfEachOtherAndOfTheMainLock)
{
    qel::TqelLockSet set;
    set.EnterCS(1);
    EXPECT_TRUE(TakenByOtherThread(set.CSArray(1)));
    EXPECT_FALSE(TakenByOtherThread(set.CSArray(0)));
    EXPECT_FALSE(TakenByOtherThread(set.CS()));
    // Without a number EnterCS takes the main lock. It is entered while lock 1 is still held, and
    // leaving it does not release lock 1, which needs its own LeaveCS(1).
    set.EnterCS();
    EXPECT_TRUE(TakenByOtherThread(set.CS()));
    set.LeaveCS();
    set.LeaveCS(1);
    EXPECT_FALSE(TakenByOtherThread(set.CSArray(1)));
}

TEST(SyncObjsLockSet, IndexOutsideZeroToFiveIsRejected)
{
    qel::TqelLockSet set;
    EXPECT_NO_THROW(set.CSArray(5));
    EXPECT_THROW(set.CSArray(6), std::out_of_range);
    // EnterCS checks the number in the same way as CSArray, and a negative one is refused rather
    // than used as an index.
    EXPECT_THROW(set.EnterCS(-1), std::out_of_range);
}

TEST(SyncObjsLockSet, AssignedCSTurnsFalseAtTeardown)
{
    qel::TqelLockSet set;
    EXPECT_TRUE(set.AssignedCS());
    set.ReleaseCS();
    EXPECT_FALSE(set.AssignedCS());
}

// ---------------------------------------------------------------------------------------------
// TqelTimer on its own thread (neNoSync)
// ---------------------------------------------------------------------------------------------

TEST(SyncObjsTimer, Defaults)
{
    auto timer = TqelTimer::Create();
    EXPECT_EQ(timer->Interval(), 60000);
    EXPECT_FALSE(timer->Enabled());
    EXPECT_EQ(timer->NotifyEvents(), qel::neNoSync);
    EXPECT_FALSE(timer->Executing());
    EXPECT_EQ(timer->Name(), "");
    EXPECT_FALSE(timer->Started());
}

TEST(SyncObjsTimer, DoesNotTickBeforeEnabled)
{
    auto timer = TqelTimer::Create();
    std::atomic<int> ticks{0};
    // With interval 0 a running timer would tick almost at once, so 200 ms without a tick shows
    // that setting an interval and a handler does not start the thread.
    timer->SetInterval(0);
    timer->SetOnTimer([&](TqelTimer*) { ++ticks; });
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(ticks.load(), 0);
    EXPECT_FALSE(timer->Started());
}

TEST(SyncObjsTimer, Interval250TicksAboutEvery300ms)
{
    auto timer = TqelTimer::Create();
    std::mutex m;
    std::vector<Clock::time_point> ticks;
    // The timer is expected to tick later than the 250 ms set. The lower bound of 280 ms fails a
    // timer that keeps exactly to the interval, while the upper bound of 1000 ms leaves room for a
    // busy machine.
    timer->SetInterval(250);
    timer->SetOnTimer([&](TqelTimer*) {
        std::lock_guard l(m);
        ticks.push_back(Clock::now());
    });
    const auto enabledAt = Clock::now();
    timer->SetEnabled(true);
    ASSERT_TRUE(WaitUntil([&] {
        std::lock_guard l(m);
        return ticks.size() >= 4;
    }));
    StopAndFree(timer);
    std::lock_guard l(m);
    // The first gap is measured from just before enabling, so the first tick also has to wait a
    // full period.
    auto previous = enabledAt;
    for (auto t : ticks) {
        auto gap = std::chrono::duration_cast<std::chrono::milliseconds>(t - previous).count();
        EXPECT_GE(gap, 280);
        EXPECT_LT(gap, 1000);
        previous = t;
    }
}

TEST(SyncObjsTimer, HandlerRunsOnTheTimerThreadWithExecutingSet)
{
    auto timer = TqelTimer::Create();
    std::promise<std::tuple<bool, bool, TqelTimer*>> seen;
    std::atomic<bool> once{false};
    timer->SetInterval(0);
    timer->SetOnTimer([&](TqelTimer* sender) {
        // Interval 0 makes the handler run again and again, and setting a promise twice throws.
        // The exchange lets only the first tick report.
        if (!once.exchange(true))
            seen.set_value({sender->IsCurrentThread(), sender->Executing(), sender});
    });
    EXPECT_FALSE(timer->IsCurrentThread());
    timer->SetEnabled(true);
    auto [current, executing, sender] = seen.get_future().get();
    EXPECT_TRUE(current);
    EXPECT_TRUE(executing);
    EXPECT_EQ(sender, timer.get());
    EXPECT_FALSE(timer->IsCurrentThread());
    StopAndFree(timer);
}

TEST(SyncObjsTimer, DisablingEndsTheThreadWithinASleepStepAndForGood)
{
    auto timer = TqelTimer::Create();
    std::atomic<int> ticks{0};
    timer->SetInterval(60000); // asleep for the whole test unless woken
    timer->SetOnTimer([&](TqelTimer*) { ++ticks; });
    timer->SetEnabled(true);
    std::this_thread::sleep_for(50ms);
    const auto disabledAt = Clock::now();
    timer->SetEnabled(false);
    // The thread has to notice the change during a 60 second sleep. Finishing within 500 ms is
    // possible only if disabling cuts that sleep short.
    ASSERT_TRUE(WaitUntil([&] { return timer->Finished(); }));
    EXPECT_LT(MsSince(disabledAt), 500);

    timer->SetInterval(0);
    // A finished timer cannot be restarted: enabling it has no effect and Enabled reads false.
    // Interval 0 would make a revived thread tick well within the 100 ms that follow.
    timer->SetEnabled(true);
    EXPECT_FALSE(timer->Enabled());
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(ticks.load(), 0);
}

namespace {
// How often a thread of this process has given up its core (blocking, sleeping).
long VoluntarySwitches(pid_t aThread)
{
    std::ifstream status("/proc/self/task/" + std::to_string(aThread) + "/status");
    // The name has to match at the start of the line: "nonvoluntary_ctxt_switches:" contains the
    // same text and would otherwise match as well.
    for (std::string line; std::getline(status, line);)
        if (line.rfind("voluntary_ctxt_switches:", 0) == 0)
            return std::stol(line.substr(line.find(':') + 1));
    return -1;
}
} // namespace

// A server's timers tick every few seconds or minutes; in between their threads stay asleep.
TEST(SyncObjsTimer, AnIdleTimerThreadSleepsThroughItsPeriod)
{
    auto timer = TqelTimer::Create();
    std::atomic<pid_t> thread{0};
    timer->SetInterval(100);
    timer->SetOnTimer([&](TqelTimer* t) {
        // The short first period gets the thread to report its id quickly, and the next sleep then
        // uses the long one. The id is stored after the interval is changed, so once the test sees
        // it the new period is already set.
        t->SetInterval(60000);
        thread = gettid();
    });
    timer->SetEnabled(true);
    ASSERT_TRUE(WaitUntil([&] { return thread != 0; }));
    // Lets the thread return from the handler and fall asleep, so that going to sleep is normally
    // not counted. In the 600 ms measured next, a thread that woke every 100 ms would add about
    // six switches, and at most one is accepted.
    std::this_thread::sleep_for(50ms);
    const long before = VoluntarySwitches(thread);
    std::this_thread::sleep_for(600ms);
    EXPECT_LE(VoluntarySwitches(thread) - before, 1) << "woken while asleep";
    timer->SetEnabled(false);
    ASSERT_TRUE(WaitUntil([&] { return timer->Finished(); }));
}

TEST(SyncObjsTimer, NoTickAfterDisableReturns)
{
    auto timer = TqelTimer::Create();
    std::atomic<bool> disabled{false};
    std::atomic<int> lateTicks{0};
    std::atomic<int> ticks{0};
    timer->SetInterval(100);
    timer->SetOnTimer([&](TqelTimer*) {
        if (disabled)
            ++lateTicks;
        ++ticks;
    });
    timer->SetEnabled(true);
    ASSERT_TRUE(WaitUntil([&] { return ticks >= 2; }));
    // Set before SetEnabled(false), so a tick that falls between the two statements counts as
    // late. The allowance of one covers it.
    disabled = true;
    timer->SetEnabled(false);
    ASSERT_TRUE(WaitUntil([&] { return timer->Finished(); }, 1000ms));
    // At most a tick already under way when Enabled was written.
    EXPECT_LE(lateTicks.load(), 1);
}

TEST(SyncObjsTimer, OnExceptionReceivesWhatOnTimerThrew)
{
    auto timer = TqelTimer::Create();
    std::promise<std::tuple<std::string, bool, TqelTimer*>> seen;
    std::atomic<bool> once{false};
    timer->SetInterval(0);
    timer->SetOnTimer([](TqelTimer*) { throw std::runtime_error("tick failed"); });
    timer->SetOnException([&](TqelTimer* sender, std::exception_ptr e) {
        // Every tick throws, so this handler is called over and over, but the promise takes one
        // result only. Executing is still expected to be true here, which means that the exception
        // handler counts as part of the tick.
        if (once.exchange(true))
            return;
        try {
            std::rethrow_exception(e);
        } catch (const std::exception& x) {
            seen.set_value({x.what(), sender->Executing(), sender});
        }
    });
    timer->SetEnabled(true);
    auto [message, executing, sender] = seen.get_future().get();
    EXPECT_EQ(message, "tick failed");
    EXPECT_TRUE(executing);
    EXPECT_EQ(sender, timer.get());
    StopAndFree(timer);
}

TEST(SyncObjsTimer, ThrowingTickWithoutOnExceptionKeepsTheTimerRunning)
{
    auto timer = TqelTimer::Create();
    std::atomic<int> ticks{0};
    timer->SetInterval(0);
    timer->SetOnTimer([&](TqelTimer*) {
        ++ticks;
        throw std::runtime_error("ignored");
    });
    timer->SetEnabled(true);
    // Three ticks show that the thread survived at least two exceptions. With no handler set, an
    // exception is dropped and must not end the thread.
    EXPECT_TRUE(WaitUntil([&] { return ticks >= 3; }));
    EXPECT_FALSE(timer->Finished());
    StopAndFree(timer);
}

// Pairs the name given to the timer with the name the system reports for its thread.
class SyncObjsTimerName : public ::testing::TestWithParam<std::pair<std::string, std::string>> {};

TEST_P(SyncObjsTimerName, NamesTheSystemThreadWithAtMost15Bytes)
{
    auto timer = TqelTimer::Create();
    std::promise<std::string> seen;
    std::atomic<bool> once{false};
    timer->SetName(GetParam().first);
    timer->SetInterval(0);
    timer->SetOnTimer([&](TqelTimer*) {
        if (once.exchange(true))
            return;
        char name[32] = {};
        // Asks for the name from inside the handler, because pthread_self() must be the timer's
        // thread. Linux keeps 15 bytes and a terminator: "ConnectionsFree" has exactly 15 and
        // fits, while "HeartBeatTimeout" has 16 and loses its last letter. Name() still returns
        // the full text.
        pthread_getname_np(pthread_self(), name, sizeof name);
        seen.set_value(name);
    });
    timer->SetEnabled(true);
    EXPECT_EQ(seen.get_future().get(), GetParam().second);
    EXPECT_EQ(timer->Name(), GetParam().first);
    StopAndFree(timer);
}

INSTANTIATE_TEST_SUITE_P(Names, SyncObjsTimerName,
                         ::testing::Values(std::pair<std::string, std::string>{"HeartBeat", "HeartBeat"},
                                           std::pair<std::string, std::string>{"ConnectionsFree", "ConnectionsFree"},
                                           std::pair<std::string, std::string>{"HeartBeatTimeout", "HeartBeatTimeou"}));

// ---------------------------------------------------------------------------------------------
// FreeTimer
// ---------------------------------------------------------------------------------------------

TEST(SyncObjsFreeTimer, EmptyFieldIsANoOp)
{
    std::shared_ptr<TqelTimer> field;
    EXPECT_NO_THROW(qel::FreeTimer(field));
    EXPECT_EQ(field, nullptr);
}

// The state a timer is in when its owner frees it: never enabled, asleep in a long period, or just
// disabled with its thread perhaps still ending.
struct FreeCase {
    const char* name;
    bool enable;
    bool disableFirst;
};

class SyncObjsFreeTimerFromOwner : public ::testing::TestWithParam<FreeCase> {};

TEST_P(SyncObjsFreeTimerFromOwner, ClearsTheFieldAndFreesTheTimerBeforeReturning)
{
    const auto& c = GetParam();
    auto field = TqelTimer::Create();
    field->SetInterval(60000);
    if (c.enable)
        field->SetEnabled(true);
    if (c.disableFirst)
        field->SetEnabled(false);
    // A weak reference does not keep the timer alive. If it has expired right after FreeTimer, the
    // owner's reference and any held by the thread are both gone, so the call waited for the
    // thread to let go.
    std::weak_ptr<TqelTimer> watch = field;
    const auto start = Clock::now();
    qel::FreeTimer(field);
    EXPECT_EQ(field, nullptr);
    EXPECT_TRUE(watch.expired());
    EXPECT_LT(MsSince(start), 900) << "a sleeping timer must wake at once";
}

INSTANTIATE_TEST_SUITE_P(States, SyncObjsFreeTimerFromOwner,
                         ::testing::Values(FreeCase{"NeverEnabled", false, false},
                                           FreeCase{"Sleeping", true, false},
                                           FreeCase{"AlreadyDisabled", true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(SyncObjsFreeTimer, FromItsOwnOnTimerNeitherDeadlocksNorFreesTheRunningThread)
{
    std::shared_ptr<TqelTimer> field = TqelTimer::Create();
    std::weak_ptr<TqelTimer> watch = field;
    std::atomic<int> ticks{0};
    std::promise<bool> freed;
    field->SetInterval(0);
    field->SetOnTimer([&](TqelTimer* self) {
        // Guards the promise and the cleared field against another tick. The final check that
        // ticks is 1 also shows that none came, even at interval 0.
        if (++ticks > 1)
            return;
        const auto start = Clock::now();
        // Clears the captured field from within the timer's own thread. Waiting for that thread to
        // end here would be waiting for itself, so the call has to return with the thread still
        // running, and from here on only self may be used.
        qel::FreeTimer(field);
        const bool waited = MsSince(start) >= 900;
        // Still alive: the thread's own reference keeps it until the handler is done.
        const bool usable = self->Interval() == 0 && self->Terminated();
        freed.set_value(!waited && usable && field == nullptr);
    });
    field->SetEnabled(true);
    auto result = freed.get_future();
    ASSERT_EQ(result.wait_for(3s), std::future_status::ready) << "FreeTimer deadlocked";
    EXPECT_TRUE(result.get());
    // Also keeps this function's locals in place until the timer is gone, since the handler refers
    // to them.
    EXPECT_TRUE(WaitUntil([&] { return watch.expired(); })) << "the thread did not end";
    EXPECT_EQ(ticks.load(), 1);
}

TEST(SyncObjsFreeTimer, WhileAHandlerRunsReturnsAtOnceAndTheThreadFreesItself)
{
    auto field = TqelTimer::Create();
    std::weak_ptr<TqelTimer> watch = field;
    std::promise<void> entered;
    std::promise<void> release;
    auto releaseFuture = release.get_future().share();
    std::atomic<int> ticks{0};
    field->SetInterval(0);
    // The two promises hold the handler at a known point: entered tells the test that it is
    // running, and release lets it go on. The shared future is captured by value, so the handler
    // waits on its own copy.
    field->SetOnTimer([&, releaseFuture](TqelTimer*) {
        if (++ticks > 1)
            return;
        entered.set_value();
        releaseFuture.wait();
    });
    field->SetEnabled(true);
    entered.get_future().wait();
    const auto start = Clock::now();
    qel::FreeTimer(field);
    EXPECT_LT(MsSince(start), 900) << "waited for a thread that runs a handler";
    EXPECT_EQ(field, nullptr);
    // The field is empty but the timer still exists, because its running thread holds a reference.
    // Once the handler is released, that thread drops the last one.
    EXPECT_FALSE(watch.expired());
    release.set_value();
    EXPECT_TRUE(WaitUntil([&] { return watch.expired(); }));
    EXPECT_EQ(ticks.load(), 1);
}

TEST(SyncObjsFreeTimer, DroppingTheLastOwnerOfADisabledRunningTimerIsSafe)
{
    auto timer = TqelTimer::Create();
    std::weak_ptr<TqelTimer> watch = timer;
    timer->SetInterval(100);
    timer->SetEnabled(true);
    std::this_thread::sleep_for(20ms);
    timer->SetEnabled(false);
    // Nobody waits for the thread here, unlike with FreeTimer. The thread has to reach its end and
    // let the timer go without any owner left, which the weak reference then confirms.
    timer.reset(); // the thread may still be in its last sleep step
    EXPECT_TRUE(WaitUntil([&] { return watch.expired(); }));
}

// ---------------------------------------------------------------------------------------------
// Ticks on the main thread
// ---------------------------------------------------------------------------------------------

class SyncObjsMainThreadTimer : public ::testing::Test {
protected:
    void SetUp() override { qel::platform::gui::SetMainDispatcher(&FDispatcher); }
    // Unregisters the dispatcher while it still exists: the fixture's members are destroyed only
    // after TearDown, so no stale pointer is left for later tests.
    void TearDown() override { qel::platform::gui::SetMainDispatcher(nullptr); }

    // Like WaitUntil, but runs the queued calls on the calling thread before each check. It is
    // needed wherever progress depends on a main thread tick, since plain waiting would never let
    // such a tick run.
    template <class Pred>
    bool PumpUntil(Pred pred, std::chrono::milliseconds timeout = 3000ms)
    {
        const auto until = Clock::now() + timeout;
        for (;;) {
            FDispatcher.ProcessPending();
            if (pred())
                return true;
            if (Clock::now() >= until)
                return false;
            std::this_thread::sleep_for(5ms);
        }
    }

    // Builds a timer that is set up but not enabled. Its handler counts ticks, and counts
    // separately those that run on a thread other than the one that built the fixture. The handler
    // captures the fixture, so a test has to free the timer before it ends.
    std::shared_ptr<TqelTimer> NewTimer(qel::TwsNotifyEvent mode, std::int32_t interval)
    {
        auto timer = TqelTimer::Create();
        timer->SetNotifyEvents(mode);
        timer->SetInterval(interval);
        timer->SetOnTimer([this](TqelTimer*) {
            if (std::this_thread::get_id() != FMainThread)
                ++FOffMainTicks;
            ++FTicks;
        });
        return timer;
    }

    qel::platform::gui::RunLoopDispatcher FDispatcher;
    const std::thread::id FMainThread = std::this_thread::get_id();
    std::atomic<int> FTicks{0};
    std::atomic<int> FOffMainTicks{0};
};

TEST_F(SyncObjsMainThreadTimer, AsynchronousTicksQueueUpAndRunWhenTheMainThreadPumps)
{
    auto timer = NewTimer(qel::neAsynchronous, 100);
    timer->SetEnabled(true);
    // The timer goes on without waiting: ticks pile up while nobody pumps.
    std::this_thread::sleep_for(450ms);
    EXPECT_EQ(FTicks.load(), 0);
    FDispatcher.ProcessPending();
    // About four ticks fit into 450 ms at a 100 ms interval. Asking for two allows for slow
    // scheduling and still shows that the timer did not wait for its first tick to be handled.
    EXPECT_GE(FTicks.load(), 2);
    EXPECT_TRUE(PumpUntil([&] { return FTicks >= 5; }));
    qel::FreeTimer(timer);
    EXPECT_EQ(FOffMainTicks.load(), 0);
}

TEST_F(SyncObjsMainThreadTimer, QueuedTicksOfAFreedTimerAreDropped)
{
    auto timer = NewTimer(qel::neAsynchronous, 100);
    timer->SetEnabled(true);
    std::this_thread::sleep_for(350ms); // a few ticks wait in the queue
    std::weak_ptr<TqelTimer> watch = timer;
    qel::FreeTimer(timer);
    EXPECT_TRUE(watch.expired());
    // Ticks were queued before the timer was freed, and this pump would run them. The count
    // staying at 0 shows that a queued tick whose timer is gone does not call the handler.
    FDispatcher.ProcessPending();
    EXPECT_EQ(FTicks.load(), 0);
}

TEST_F(SyncObjsMainThreadTimer, SynchronousTickWaitsForTheMainThread)
{
    auto timer = NewTimer(qel::neSynchronous, 0);
    timer->SetEnabled(true);
    // With interval 0 an asynchronous timer would queue without end; this one blocks on its
    // first tick, so one pump runs exactly one.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(FTicks.load(), 0);
    FDispatcher.ProcessPending();
    EXPECT_EQ(FTicks.load(), 1);
    // Each tick needs another pump, so reaching three shows that the timer thread resumes after
    // every wait and queues the next tick.
    EXPECT_TRUE(PumpUntil([&] { return FTicks >= 3; }));
    EXPECT_EQ(FOffMainTicks.load(), 0);
    qel::FreeTimer(timer);
}

TEST_F(SyncObjsMainThreadTimer, FreeingOnTheMainThreadReleasesATickWaitingInSynchronize)
{
    auto timer = NewTimer(qel::neSynchronous, 0);
    timer->SetEnabled(true);
    ASSERT_TRUE(WaitUntil([&] { return timer->Started(); }));
    std::this_thread::sleep_for(100ms); // the first tick now waits for this thread
    std::weak_ptr<TqelTimer> watch = timer;
    const auto start = Clock::now();
    // The timer thread is waiting for this thread to run its tick, while this thread waits for the
    // timer to end. FreeTimer has to break off that waiting tick, or the two would wait for each
    // other. The tick is dropped, so the handler is never called.
    qel::FreeTimer(timer);
    EXPECT_TRUE(watch.expired());
    EXPECT_LT(MsSince(start), 900);
    EXPECT_EQ(FTicks.load(), 0);
}

TEST_F(SyncObjsMainThreadTimer, FreedFromItsOwnSynchronousHandler)
{
    std::shared_ptr<TqelTimer> field = NewTimer(qel::neSynchronous, 0);
    std::weak_ptr<TqelTimer> watch = field;
    std::atomic<int> calls{0};
    // Replaces the counting handler from NewTimer. It runs on the main thread while the timer
    // thread waits for it to return, so freeing here must not wait for that thread. It can end
    // only after the handler is done, which is why the test keeps pumping until the timer is gone.
    field->SetOnTimer([&](TqelTimer* self) {
        ++calls;
        EXPECT_TRUE(self->Executing());
        qel::FreeTimer(field);
    });
    field->SetEnabled(true);
    EXPECT_TRUE(PumpUntil([&] { return watch.expired(); }));
    EXPECT_EQ(calls.load(), 1);
    EXPECT_EQ(field, nullptr);
}

// Qt's main-thread dispatch inside WaitPumping: calls queued or waited for by a worker run on the
// GUI thread while it waits, and Synchronize passes the handler's exception back.
#include "QtMainThreadDispatcher.h"

#include <QCoreApplication>
#include <QThread>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <exception>
#include <future>
#include <stdexcept>
#include <thread>

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// Only an upper bound: a passing test is woken long before it, and a hang still ends.
constexpr auto kLongWait = 30s;

TEST(QtMainThreadDispatcher, WorkFromAWorkerRunsOnTheGuiThreadWhileItWaitsPumping)
{
    vantorel::QtMainThreadDispatcher d;
    ASSERT_TRUE(d.IsMainThread());
    // Both ways of handing over work must wake the waiting GUI thread: Synchronize blocks the
    // worker until the work is done, Queue doesn't.
    for (const bool synchronize : {false, true}) {
        bool ran = false; // only the GUI thread touches it
        QThread* ranOn = nullptr;
        std::thread worker([&] {
            EXPECT_FALSE(d.IsMainThread());
            std::this_thread::sleep_for(20ms); // let the GUI thread fall asleep first
            auto work = [&] {
                ran = true;
                ranOn = QThread::currentThread();
            };
            if (synchronize)
                d.Synchronize(work);
            else
                d.Queue(work);
        });
        const auto deadline = Clock::now() + kLongWait;
        EXPECT_TRUE(d.WaitPumping([&] { return ran; }, deadline)) << synchronize;
        // The condition could also be found true when the wait runs out, so the clock has to show
        // that the wait ended early.
        EXPECT_LT(Clock::now(), deadline) << "woken only by the deadline";
        // The worker uses this round's locals by reference, so it has to end before they go out of
        // scope.
        worker.join();
        EXPECT_EQ(ranOn, QCoreApplication::instance()->thread());
    }
}

TEST(QtMainThreadDispatcher, SynchronizePassesTheExceptionBackToTheWorker)
{
    vantorel::QtMainThreadDispatcher d;
    std::atomic<bool> returned{false};
    // The exception is handed back as a value, so a null pointer can tell that none arrived.
    auto result = std::async(std::launch::async, [&]() -> std::exception_ptr {
        std::exception_ptr error;
        try {
            d.Synchronize([] { throw std::runtime_error("from the GUI thread"); });
        } catch (...) {
            error = std::current_exception();
        }
        // The flag is set before the notification, so the condition is already true when the GUI
        // thread wakes and checks it again.
        returned = true;
        vantorel::QtMainThreadDispatcher::NotifyChanged();
        return error;
    });
    const auto deadline = Clock::now() + kLongWait;
    // The GUI thread must pump before it asks for the result: Synchronize waits for this thread,
    // so calling get() first would leave both waiting for each other.
    ASSERT_TRUE(d.WaitPumping([&] { return returned.load(); }, deadline));
    EXPECT_LT(Clock::now(), deadline) << "woken only by the deadline";
    auto error = result.get();
    ASSERT_TRUE(error) << "no exception reached the worker";
    try {
        std::rethrow_exception(error);
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "from the GUI thread");
    }
}

} // namespace

#include "platform/net/TimerService.h"

#include <pthread.h>

namespace qel::platform::net {

std::shared_ptr<TimerService> TimerService::Create(std::string threadName)
{
    return std::make_shared<TimerService>(std::move(threadName));
}

TimerService::~TimerService()
{
    std::unique_lock lock(FLock);
    std::thread thread = TakeThread(lock);
    lock.unlock();
    if (!thread.joinable())
        return;
    if (thread.get_id() == std::this_thread::get_id()) {
        FGone->store(true); // a task let go of the last reference: the thread ends after it
        thread.detach();
        return;
    }
    thread.join();
}

TimerService::Id TimerService::At(Clock::time_point at, std::function<void()> task)
{
    std::unique_lock lock(FLock);
    const Id id = FNextId++;
    FDue.emplace(Key(at, id), std::move(task));
    FIndex.emplace(id, at);
    if (FLoop)
        WakeHost(lock, at);
    else if (FDue.begin()->first.second == id) {
        EnsureThread(lock);
        FChanged.notify_one(); // the earliest deadline moved closer
    }
    return id;
}

void TimerService::Cancel(Id id)
{
    std::lock_guard lock(FLock);
    const auto at = FIndex.find(id);
    if (at == FIndex.end())
        return;
    FDue.erase(Key(at->second, id));
    FIndex.erase(at);
    // A sleeping thread or loop wakes at the old time, finds nothing due and sleeps on.
}

void TimerService::HostOn(EventLoop* loop)
{
    std::unique_lock lock(FLock);
    FLoop = loop;
    FLoopWakeAt = Clock::time_point::max();
    std::thread previous;
    if (loop) {
        previous = TakeThread(lock);
        if (!FDue.empty())
            WakeHost(lock, FDue.begin()->first.first);
    } else if (!FDue.empty())
        EnsureThread(lock);
    lock.unlock();
    if (previous.joinable() && previous.get_id() != std::this_thread::get_id())
        previous.join();
    else if (previous.joinable())
        previous.detach(); // a task of the thread moved the deadlines: it ends after that task
}

bool TimerService::HasThread() const
{
    std::lock_guard lock(FLock);
    return FThread.joinable();
}

std::size_t TimerService::Pending() const
{
    std::lock_guard lock(FLock);
    return FDue.size();
}

void TimerService::WakeHost(std::unique_lock<std::mutex>&, Clock::time_point at)
{
    if (at >= FLoopWakeAt)
        return; // an earlier wake is on its way
    FLoopWakeAt = at;
    EventLoop* loop = FLoop;
    loop->PostTimer(at, [weak = weak_from_this(), loop] {
        if (auto self = weak.lock())
            self->FireOnLoop(loop);
    });
}

void TimerService::EnsureThread(std::unique_lock<std::mutex>&)
{
    if (FThread.joinable())
        return;
    FThread = std::thread(&TimerService::ThreadMain, this, FThreadGeneration, FGone);
}

std::thread TimerService::TakeThread(std::unique_lock<std::mutex>&)
{
    ++FThreadGeneration;
    FChanged.notify_all();
    return std::move(FThread);
}

std::function<void()> TimerService::TakeDue(Clock::time_point now)
{
    if (FDue.empty() || FDue.begin()->first.first > now)
        return nullptr;
    auto first = FDue.begin();
    auto task = std::move(first->second);
    FIndex.erase(first->first.second);
    FDue.erase(first);
    return task;
}

void TimerService::ThreadMain(std::uint64_t generation, std::shared_ptr<std::atomic<bool>> gone)
{
    pthread_setname_np(pthread_self(), FThreadName.substr(0, 15).c_str());
    std::unique_lock lock(FLock);
    while (FThreadGeneration == generation) {
        auto task = TakeDue(Clock::now());
        if (!task) {
            if (FDue.empty()) {
                FChanged.wait(lock);
                continue;
            }
            // A copy: the entry may be cancelled while the thread sleeps.
            const Clock::time_point next = FDue.begin()->first.first;
            FChanged.wait_until(lock, next);
            continue;
        }
        lock.unlock();
        RunTask(task);
        task = nullptr;
        if (gone->load())
            return;
        lock.lock();
    }
}

void TimerService::FireOnLoop(EventLoop* loop)
{
    std::unique_lock lock(FLock);
    if (FLoop != loop)
        return; // a wake of a loop that no longer hosts the service
    FLoopWakeAt = Clock::time_point::max();
    const auto now = Clock::now();
    while (auto task = TakeDue(now)) {
        lock.unlock();
        RunTask(task);
        lock.lock();
        if (FLoop != loop)
            return;
    }
    if (!FDue.empty())
        WakeHost(lock, FDue.begin()->first.first);
}

void TimerService::RunTask(const std::function<void()>& task) noexcept
{
    try {
        task();
    } catch (...) {
        // A task reports its own errors; the deadlines of others go on.
    }
}

} // namespace qel::platform::net

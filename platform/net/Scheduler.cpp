/*
 * Hands tasks to threads and keeps a count of those at work. A task goes to an idle thread through
 * the queue, or to a new thread that takes it as its first; afterwards the thread either waits for
 * another task or marks itself finished. Finished threads are joined by the next Run or by
 * Shutdown. One lock guards the counts, the queue and the worker list.
 */
#include "platform/net/Scheduler.h"

#include "platform/gui/MainThreadDispatcher.h"

#include <vector>

namespace qel::platform::net {

Scheduler::~Scheduler()
{
    Shutdown();
}

void Scheduler::SetPool(ThreadPoolSettings pool)
{
    std::lock_guard l(FLock);
    FPool = pool;
}

std::size_t Scheduler::Busy() const
{
    std::lock_guard l(FLock);
    return FBusy;
}

bool Scheduler::Run(std::function<void()> task)
{
    std::unique_lock l(FLock);
    JoinFinished(l);
    // Checked after JoinFinished, which lets the lock go for a while. With MaxThreads 2 and two
    // tasks running, a third is refused.
    if (FPooled && FPool.MaxThreads > 0 && FBusy >= static_cast<std::size_t>(FPool.MaxThreads))
        return false;
    FStopping = false;
    ++FBusy;
    if (FIdle > 0) {
        // The idle thread is claimed here, not when it wakes: with one idle thread, a second Run
        // before it wakes sees 0 and starts a new thread.
        --FIdle;
        FQueue.push_back(std::move(task));
        l.unlock();
        FWork.notify_one();
        return true;
    }
    auto& worker = FWorkers.emplace_back();
    // A list node keeps its address, even when Shutdown splices it to another list, so the thread
    // can hold a pointer to its Worker.
    worker.Thread = std::thread(&Scheduler::WorkerLoop, this, &worker, std::move(task));
    return true;
}

bool Scheduler::TakeNext(std::unique_lock<std::mutex>& l, std::function<void()>& task)
{
    if (!FPooled || FStopping || FIdle >= static_cast<std::size_t>(std::max(0, FPool.PoolSize)))
        return false;
    ++FIdle;
    FWork.wait(l, [this] { return FStopping || !FQueue.empty(); });
    // Woken only to stop: nobody claimed this thread, so it takes itself off the idle count. A
    // task already queued is still run.
    if (FQueue.empty()) {
        --FIdle;
        return false;
    }
    task = std::move(FQueue.front());
    FQueue.pop_front();
    return true;
}

void Scheduler::WorkerLoop(Worker* self, std::function<void()> task)
{
    for (;;) {
        task();
        // Destroys what the task captured outside the lock and before the busy count drops.
        task = nullptr;
        std::unique_lock l(FLock);
        --FBusy;
        gui::MainThreadDispatcher::NotifyChanged(); // a stop may wait for the busy count to drop
        if (!TakeNext(l, task)) {
            self->Finished = true;
            return;
        }
    }
}

void Scheduler::JoinFinished(std::unique_lock<std::mutex>& l)
{
    std::vector<std::thread> done;
    for (auto it = FWorkers.begin(); it != FWorkers.end();) {
        if (it->Finished) {
            // Moved out first, because destroying a joinable std::thread ends the program.
            done.push_back(std::move(it->Thread));
            it = FWorkers.erase(it);
        } else {
            ++it;
        }
    }
    // Joining without the lock lets other callers go on meanwhile.
    l.unlock();
    for (auto& t : done)
        t.join();
    l.lock();
}

void Scheduler::Shutdown()
{
    std::list<Worker> workers;
    {
        // The lock covers only the move to the local list; workers need it to finish, so joining
        // under it would deadlock.
        std::lock_guard l(FLock);
        FStopping = true;
        // A task that stops its own server keeps its worker here; a later shutdown joins it.
        for (auto it = FWorkers.begin(); it != FWorkers.end();) {
            auto next = std::next(it);
            if (it->Thread.get_id() != std::this_thread::get_id())
                workers.splice(workers.end(), FWorkers, it);
            it = next;
        }
    }
    FWork.notify_all();
    for (auto& w : workers)
        if (w.Thread.joinable())
            w.Thread.join();
}

} // namespace qel::platform::net

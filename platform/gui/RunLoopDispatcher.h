#pragma once
// Qt-free main-thread dispatch: a swap-and-drain queue run by the thread that owns it.
#include "platform/gui/MainThreadDispatcher.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace qel::platform::gui {

class RunLoopDispatcher final : public MainThreadDispatcher {
public:
    // The constructing thread becomes the main thread.
    RunLoopDispatcher();

    void Queue(Procedure fn) override;
    void Synchronize(Procedure fn) override;
    bool IsMainThread() const override;
    void ProcessPending() override;

    // Main thread: runs queued work until Quit() is called.
    void Run();
    // Main thread: runs queued work for at most the given time, or until Quit().
    void RunFor(std::chrono::milliseconds duration);
    // Any thread: makes Run() return after the work in hand.
    void Quit();
    bool QuitRequested() const;
    // Makes the calling thread the main thread (for owners created on another thread).
    void AdoptCurrentThread();

private:
    bool WaitForWork(std::chrono::steady_clock::time_point until);

    mutable std::mutex FMutex;
    std::condition_variable FWake;
    std::vector<Procedure> FPending;
    std::thread::id FMainThread;
    bool FQuit = false;
};

} // namespace qel::platform::gui

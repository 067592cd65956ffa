#pragma once
// Turns SIGINT and SIGTERM into a call on a watcher thread.
#include <functional>
#include <thread>

namespace vantorel {

class StopSignals {
public:
    // Must be created before other threads start, so they inherit the blocked signals.
    explicit StopSignals(std::function<void()> onStop);
    ~StopSignals();
    StopSignals(const StopSignals&) = delete;
    StopSignals& operator=(const StopSignals&) = delete;

    // Blocks SIGINT and SIGTERM in the calling thread and the threads it starts later.
    static void BlockInThisThread();

private:
    std::thread FWatcher;
    int FWakeFd = -1;
};

} // namespace vantorel

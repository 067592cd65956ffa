#pragma once
// Runs work on the program's main (GUI) thread.
#include <functional>
#include <memory>

namespace qel::platform::gui {

class MainThreadDispatcher {
public:
    using Procedure = std::function<void()>;
    virtual ~MainThreadDispatcher() = default;

    // Queues fn to the main thread and returns at once.
    virtual void Queue(Procedure fn) = 0;
    // Runs fn on the main thread: inline when called there, otherwise waits until it has run.
    // An exception thrown by fn is passed back to the caller.
    virtual void Synchronize(Procedure fn) = 0;
    virtual bool IsMainThread() const = 0;
    // Runs whatever is queued; only on the main thread.
    virtual void ProcessPending() = 0;
};

// The process-wide dispatcher. Until one is installed, a RunLoopDispatcher whose main thread
// is the first thread that asks is used.
MainThreadDispatcher& MainDispatcher();
// Installs a dispatcher (not owned); nullptr returns to the default one.
void SetMainDispatcher(MainThreadDispatcher* dispatcher);

} // namespace qel::platform::gui

#pragma once
// Work a thread that runs in passes (an event loop) does when its current pass is over, before it
// waits again: a wake of another thread, say, that a burst of events then causes once instead of
// once each. On any other thread the work is done at once. A blocking wait of the thread
// (BeforeBlockingWait) does what waits first, so nothing deferred falls behind work queued later.
#include <functional>

namespace qel::platform::core {

// Calling thread: runs work at the end of its pass, or now when it runs none.
void AtPassEnd(std::function<void()> work);
// Calling thread: does what waits for the end of its pass (never throws).
void EndPass() noexcept;
// Whether the calling thread runs in passes (an event loop's). Such a thread never waits for
// another one: work that must wait suspends the connection it serves instead.
bool RunsInPasses() noexcept;

// While it lives, the constructing thread runs in passes; what waits is done when it goes.
class PassRunner {
public:
    PassRunner();
    ~PassRunner();
    PassRunner(const PassRunner&) = delete;
    PassRunner& operator=(const PassRunner&) = delete;
};

} // namespace qel::platform::core

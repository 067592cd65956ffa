#pragma once
// What a thread does before it blocks on something other than its own socket: the thread that
// serves a connection sends what it has queued, so its peer is not kept waiting meanwhile.
#include <functional>

namespace qel::platform::core {

// Installs the calling thread's hook (empty removes it).
void SetBeforeBlockingWait(std::function<void()> hook);
// Runs the calling thread's hook, if any; never throws.
void BeforeBlockingWait() noexcept;

} // namespace qel::platform::core

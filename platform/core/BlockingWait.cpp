#include "platform/core/BlockingWait.h"

#include "platform/core/PassEnd.h"

namespace qel::platform::core {

namespace {
thread_local std::function<void()> tBeforeBlockingWait;
} // namespace

void SetBeforeBlockingWait(std::function<void()> hook)
{
    tBeforeBlockingWait = std::move(hook);
}

void BeforeBlockingWait() noexcept
{
    EndPass(); // what the thread deferred goes first
    if (!tBeforeBlockingWait)
        return;
    try {
        tBeforeBlockingWait();
    } catch (...) {
        // the wait goes ahead; the connection's own thread meets the error again
    }
}

} // namespace qel::platform::core

#include "platform/gui/MainThreadDispatcher.h"

#include "platform/gui/RunLoopDispatcher.h"

#include <atomic>

namespace qel::platform::gui {

namespace {
std::atomic<MainThreadDispatcher*> installed{nullptr};

MainThreadDispatcher& DefaultDispatcher()
{
    static RunLoopDispatcher fallback;
    return fallback;
}
} // namespace

MainThreadDispatcher& MainDispatcher()
{
    if (auto* d = installed.load())
        return *d;
    return DefaultDispatcher();
}

void SetMainDispatcher(MainThreadDispatcher* dispatcher)
{
    installed.store(dispatcher);
}

} // namespace qel::platform::gui

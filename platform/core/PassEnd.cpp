#include "platform/core/PassEnd.h"

#include <vector>

namespace qel::platform::core {

namespace {
thread_local bool tInPasses = false;
thread_local std::vector<std::function<void()>> tAtPassEnd;
} // namespace

void AtPassEnd(std::function<void()> work)
{
    if (tInPasses)
        tAtPassEnd.push_back(std::move(work));
    else
        work();
}

void EndPass() noexcept
{
    // Work may defer more work: that is done in the same round.
    while (!tAtPassEnd.empty()) {
        auto due = std::move(tAtPassEnd);
        tAtPassEnd.clear();
        for (auto& work : due) {
            try {
                work();
            } catch (...) {
                // deferred work has nobody to report to
            }
        }
    }
}

bool RunsInPasses() noexcept
{
    return tInPasses;
}

PassRunner::PassRunner()
{
    tInPasses = true;
}

PassRunner::~PassRunner()
{
    EndPass();
    tInPasses = false;
}

} // namespace qel::platform::core

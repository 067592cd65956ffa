#pragma once
// A guarded value that a thread can also wait on: each Set wakes the waiters, so a wait for an
// answer (a pong, a reply) sleeps until it comes instead of polling.
#include "platform/core/Guarded.h"

#include <chrono>
#include <condition_variable>

namespace qel::platform::core {

template <class T>
class Awaited : public Guarded<T> {
public:
    void Set(T value)
    {
        Guarded<T>::Set(std::move(value));
        FChanged.notify_all();
    }
    // Waits until done(value) holds or the deadline passes; returns done's last answer and
    // leaves the value it last saw in seen.
    template <class Done>
    bool WaitUntil(Done done, std::chrono::steady_clock::time_point deadline, T& seen) const
    {
        std::unique_lock l(this->FLock);
        const bool ok = FChanged.wait_until(l, deadline, [&] { return done(this->FValue); });
        seen = this->FValue;
        return ok;
    }

private:
    mutable std::condition_variable FChanged;
};

} // namespace qel::platform::core

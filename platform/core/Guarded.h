#pragma once
// A value read and written whole under its own short lock, for fields polled across threads.
#include <mutex>

namespace qel::platform::core {

template <class T>
class Guarded {
public:
    Guarded() = default;
    explicit Guarded(T value) : FValue(std::move(value)) {}
    Guarded(const Guarded&) = delete;
    Guarded& operator=(const Guarded&) = delete;

    T Get() const
    {
        std::lock_guard l(FLock);
        return FValue;
    }
    void Set(T value)
    {
        std::lock_guard l(FLock);
        FValue = std::move(value);
    }
    // Runs fn on the value under the lock and returns its result.
    template <class Fn>
    auto With(Fn fn)
    {
        std::lock_guard l(FLock);
        return fn(FValue);
    }

protected:
    mutable std::mutex FLock;
    T FValue{};
};

} // namespace qel::platform::core

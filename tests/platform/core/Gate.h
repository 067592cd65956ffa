#pragma once
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace qel::platform::core {

// Jobs that wait until the test lets them go.
struct Gate {
    std::mutex Lock;
    std::condition_variable Changed;
    bool Open = false;
    int Waiting = 0;
    void Pass()
    {
        std::unique_lock l(Lock);
        ++Waiting;
        Changed.notify_all();
        Changed.wait(l, [this] { return Open; });
    }
    bool WaitFor(int aCount)
    {
        std::unique_lock l(Lock);
        return Changed.wait_for(l, std::chrono::seconds(5), [&] { return Waiting >= aCount; });
    }
    void Release()
    {
        std::lock_guard l(Lock);
        Open = true;
        Changed.notify_all();
    }
};

} // namespace qel::platform::core

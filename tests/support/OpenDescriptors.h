#pragma once
// What the test process holds now (descriptors, threads), to check that they come back after churn.
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <iterator>
#include <thread>

namespace qel::test {

inline std::size_t OpenDescriptors()
{
    return static_cast<std::size_t>(
        std::distance(std::filesystem::directory_iterator("/proc/self/fd"), std::filesystem::directory_iterator{}));
}

inline std::size_t ProcessThreads()
{
    return static_cast<std::size_t>(
        std::distance(std::filesystem::directory_iterator("/proc/self/task"), std::filesystem::directory_iterator{}));
}

// Threads that have done their work take a moment to end (longer on a loaded machine): the
// count once it is below limit, or when the time-out passes.
inline std::size_t ThreadsSettledBelow(std::size_t limit,
                                       std::chrono::milliseconds timeout = std::chrono::milliseconds(5000))
{
    const auto until = std::chrono::steady_clock::now() + timeout;
    std::size_t count = ProcessThreads();
    while (count >= limit && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        count = ProcessThreads();
    }
    return count;
}

} // namespace qel::test

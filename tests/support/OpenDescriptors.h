#pragma once
// What the test process holds now (descriptors, threads), to check that they come back after churn.
#include <cstddef>
#include <filesystem>
#include <iterator>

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

} // namespace qel::test

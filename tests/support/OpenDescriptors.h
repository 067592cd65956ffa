#pragma once
// How many descriptors the test process holds now, to check that they come back after churn.
#include <cstddef>
#include <filesystem>
#include <iterator>

namespace qel::test {

inline std::size_t OpenDescriptors()
{
    return static_cast<std::size_t>(
        std::distance(std::filesystem::directory_iterator("/proc/self/fd"), std::filesystem::directory_iterator{}));
}

} // namespace qel::test

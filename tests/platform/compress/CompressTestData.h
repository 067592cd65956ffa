/*
 * Builds byte vectors from std::mt19937, whose output sequence the C++ standard fixes, so the same
 * size and seed give the same bytes on every run.
 */
#pragma once
// Plain inputs for the deflate tests: repetitive text, and bytes that do not compress.
#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace qel::platform::compress::test {

using Bytes = std::vector<std::uint8_t>;

inline Bytes Text(std::size_t aSize, unsigned aSeed = 1)
{
    static const char* words[] = {"offer ", "answer ", "candidate ", "room ", "{\"sdp\":", "video ", "audio ", "42,"};
    std::mt19937 random(aSeed);
    Bytes out;
    while (out.size() < aSize) {
        const std::string w = words[random() % 8];
        out.insert(out.end(), w.begin(), w.end());
    }
    // Whole words can overshoot, so the cut restores the exact size: for 8 bytes, "offer " twice
    // makes 12 and loses 4.
    out.resize(aSize);
    return out;
}

inline Bytes Noise(std::size_t aSize, unsigned aSeed = 7)
{
    std::mt19937 random(aSeed);
    Bytes out(aSize);
    for (auto& b : out)
        b = static_cast<std::uint8_t>(random());
    return out;
}

template <class... Parts>
Bytes Join(const Parts&... aParts)
{
    Bytes out;
    (out.insert(out.end(), aParts.begin(), aParts.end()), ...);
    return out;
}

} // namespace qel::platform::compress::test

#pragma once
// Reading a server's frames from a real socket in a test.
#include "FrameTestSupport.h"
#include "support/TestClient.h"

#include <chrono>

namespace qel::test {

inline void Send(TestClient& aClient, const Bytes& aBytes)
{
    aClient.Send(ToText(aBytes));
}

struct Received {
    Bytes Wire;
    bool Closed = false;
    std::vector<WireFrame> Frames() const { return SplitFrames(Wire); }
};

// Reads until `frames` whole frames arrived, the server closed, or the time-out passed.
inline Received ReadFrames(TestClient& aClient, std::size_t aFrames,
                           std::chrono::milliseconds aTimeout = std::chrono::milliseconds(5000))
{
    Received r;
    std::size_t whole = 0, wholeEnd = 0; // counted as they complete, so a long read stays linear
    const auto until = std::chrono::steady_clock::now() + aTimeout;
    while (std::chrono::steady_clock::now() < until && whole < aFrames) {
        auto got = aClient.Read(std::chrono::milliseconds(20));
        r.Wire.insert(r.Wire.end(), got.Data.begin(), got.Data.end());
        while (auto e = WholeFrameAt(r.Wire, wholeEnd)) {
            ++whole;
            wholeEnd = e->End();
        }
        if (got.Closed) {
            r.Closed = true;
            break;
        }
    }
    return r;
}

} // namespace qel::test

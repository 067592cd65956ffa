#pragma once
// A raw zlib stream that exists only while in use: Release frees it and keeps its history (at
// most one window), and the next use starts a stream with that history as its dictionary.
#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

namespace qel::platform::compress {

// Raw: RawDeflater or RawInflater; Setup: what its constructor takes.
template <class Raw, class Setup>
class ReleasableStream {
public:
    ReleasableStream(Setup aSetup, bool aContextTakeover) : FSetup(aSetup), FContextTakeover(aContextTakeover) {}

    // Frees the zlib state unless a message is under way; the history stays for the next one.
    // True when nothing but the history is held afterwards.
    bool Release()
    {
        if (FInMessage)
            return false;
        if (FStream) {
            if (FContextTakeover)
                FHistory = FStream->History();
            FStream.reset();
        }
        return true;
    }
    std::chrono::steady_clock::time_point LastUse() const { return FLastUse; }
    bool HoldsStream() const { return FStream != nullptr; }
    // Bytes kept for the next message while released.
    std::size_t HistorySize() const { return FHistory.size(); }

protected:
    Raw& Stream()
    {
        if (!FStream) {
            FStream = std::make_unique<Raw>(FSetup);
            FStream->SetDictionary(FHistory);
            std::vector<std::uint8_t>().swap(FHistory);
        }
        return *FStream;
    }

    Setup FSetup;
    bool FContextTakeover;
    std::unique_ptr<Raw> FStream;
    std::vector<std::uint8_t> FHistory; // only while released
    bool FInMessage = false;
    std::chrono::steady_clock::time_point FLastUse{};
};

} // namespace qel::platform::compress

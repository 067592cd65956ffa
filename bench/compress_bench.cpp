// Compressing and decompressing WebSocket messages: one long-lived zlib stream per direction,
// against a stream made afresh for each message from the last 32 KiB as its history (what an
// idle connection pays once its streams were freed).
#include "platform/compress/MessageDeflater.h"
#include "platform/compress/MessageInflater.h"

#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;
using qel::platform::compress::DeflateSettings;
using qel::platform::compress::MessageDeflater;
using qel::platform::compress::MessageInflater;

// Signaling-like JSON text: words and numbers in varying order.
Bytes Message(std::size_t aSize, unsigned aSeed)
{
    static const char* words[] = {"{\"type\":\"candidate\",", "\"sdpMid\":\"0\",", "\"candidate\":\"candidate:",
                                  "842163049 1 udp 1677729535 ", "192.168.1.", " typ srflx raddr ", "\"offer\"",
                                  "a=rtpmap:111 opus/48000/2\\r\\n", "\"remoteUserId\":\"", "},"};
    std::mt19937 random(aSeed);
    std::string text;
    while (text.size() < aSize)
        text += words[random() % 10] + std::to_string(random() % 100000);
    text.resize(aSize);
    return Bytes(text.begin(), text.end());
}

// 64 different messages, cycled, after 32 KiB of earlier traffic.
struct Traffic {
    std::vector<Bytes> Messages;
    Bytes History = Message(32 * 1024, 999);
    explicit Traffic(std::size_t aSize)
    {
        for (unsigned i = 0; i < 64; ++i)
            Messages.push_back(Message(aSize, i));
    }
    const Bytes& operator[](std::size_t i) const { return Messages[i % Messages.size()]; }
};

// state.range(0): message size; state.range(1): memory level; state.range(2): 1 to free the
// stream before every message (kept history only).
void BM_DeflateMessage(benchmark::State& state)
{
    const Traffic traffic(static_cast<std::size_t>(state.range(0)));
    const bool fresh = state.range(2) != 0;
    MessageDeflater deflater(DeflateSettings{1, 15, static_cast<int>(state.range(1))}, true);
    Bytes out;
    deflater.Compress(traffic.History, true, out);
    std::size_t n = 0;
    for (auto _ : state) {
        if (fresh)
            deflater.Release();
        out.clear();
        deflater.Compress(traffic[n++], true, out);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * static_cast<std::size_t>(state.range(0))));
}
BENCHMARK(BM_DeflateMessage)
    ->ArgNames({"size", "memlevel", "fresh"})
    ->ArgsProduct({{64, 1024, 16384}, {1, 9}, {0, 1}});

void BM_InflateMessage(benchmark::State& state)
{
    const Traffic traffic(static_cast<std::size_t>(state.range(0)));
    const bool fresh = state.range(1) != 0;
    // The same sequence compressed once, so the inflater sees a consistent stream.
    MessageDeflater deflater(DeflateSettings{1, 15, 8}, true);
    Bytes history;
    deflater.Compress(traffic.History, true, history);
    std::vector<Bytes> packed;
    for (std::size_t i = 0; i < 4096; ++i) {
        packed.emplace_back();
        deflater.Compress(traffic[i], true, packed.back());
    }
    MessageInflater inflater(15, true);
    Bytes out;
    std::size_t n = 0;
    for (auto _ : state) {
        if (n % packed.size() == 0) {
            state.PauseTiming();
            inflater = MessageInflater(15, true);
            out.clear();
            inflater.Decompress(history, true, out, 1u << 20);
            state.ResumeTiming();
        }
        if (fresh)
            inflater.Release();
        out.clear();
        inflater.Decompress(packed[n++ % packed.size()], true, out, 1u << 20);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * static_cast<std::size_t>(state.range(0))));
}
BENCHMARK(BM_InflateMessage)->ArgNames({"size", "fresh"})->ArgsProduct({{64, 1024, 16384}, {0, 1}});

} // namespace

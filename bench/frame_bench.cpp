// RFC 6455 frame reading and writing, and UTF-8 validation of incoming text.
#include "qelWebSocket_Frame.h"

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

namespace {

// Fixed rather than random, so each run masks with the same bytes. It is handed over by address,
// and a null pointer in that place asks for an unmasked frame.
const qel::TqelWSMaskKey kKey = {0x37, 0xfa, 0x21, 0x3d};

// Fills n bytes with the letters a to z in turn: byte 0 is 'a', byte 25 is 'z' and byte 26 is 'a'
// again.
std::vector<std::uint8_t> Payload(std::size_t n)
{
    std::vector<std::uint8_t> p(n);
    for (std::size_t i = 0; i < n; ++i)
        p[i] = static_cast<std::uint8_t>('a' + i % 26);
    return p;
}

// One masked binary frame as a browser sends it, read by the server's reader.
void BM_FrameReadMasked(benchmark::State& state)
{
    const auto size = static_cast<std::size_t>(state.range(0));
    // Built once before the timed loop, so masking the frame is not part of the reading figure.
    const auto frame = qel::BuildFrame(Payload(size), {qel::opBinary, false, false, &kKey});
    // One reader serves all iterations, as on a long-lived connection, so each frame must be taken
    // to its end before the next iteration starts.
    qel::TqelWSFrameReader reader;
    for (auto _ : state) {
        qel::TqelWSReadResult r;
        // Put returns how many bytes it took, and the span shrinks by that until the whole frame
        // has been fed.
        std::span<const std::uint8_t> rest(frame);
        while (!rest.empty())
            rest = rest.subspan(reader.Put(rest, r));
        if (r.Event != qel::rdMessage)
            state.SkipWithError("frame not read");
        benchmark::DoNotOptimize(r.Payload->data());
    }
    // Counts the frame with its header and mask key: a 16-byte payload makes 2 + 4 + 16 = 22 bytes
    // per iteration.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(frame.size()));
}
BENCHMARK(BM_FrameReadMasked)->Arg(16)->Arg(1024)->Arg(64 * 1024)->Arg(1024 * 1024);

// One frame built whole: unmasked as the server writes it, masked as a client does.
void BM_FrameWrite(benchmark::State& state)
{
    const auto payload = Payload(static_cast<std::size_t>(state.range(0)));
    const bool masked = state.range(1) != 0;
    std::vector<std::uint8_t> out;
    for (auto _ : state) {
        // AppendFrame adds to the end, so without this the buffer would grow each time. Clearing
        // keeps the capacity, so later iterations need no new allocation.
        out.clear();
        qel::AppendFrame(out, payload, {qel::opBinary, false, false, masked ? &kKey : nullptr});
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(out.size()));
}
BENCHMARK(BM_FrameWrite)
    ->ArgNames({"size", "masked"})
    ->ArgsProduct({{16, 1024, 64 * 1024, 1024 * 1024}, {0, 1}});

std::vector<std::uint8_t> Text(std::size_t n, bool multilingual)
{
    // "κόσμε €" repeated: two- and three-byte sequences between ASCII.
    const std::string piece = multilingual ? "\xce\xba\xe1\xbd\xb9\xcf\x83\xce\xbc\xce\xb5 \xe2\x82\xac " : "hello world ";
    std::vector<std::uint8_t> t;
    // Adds whole pieces only, so no multi-byte sequence is cut at the end. The 12-byte ASCII piece
    // gives 85 * 12 = 1020 bytes for n = 1024, while the 16-byte multilingual one fits exactly.
    while (t.size() + piece.size() <= n)
        t.insert(t.end(), piece.begin(), piece.end());
    return t;
}

void BM_UTF8Validate(benchmark::State& state)
{
    const auto text = Text(static_cast<std::size_t>(state.range(0)), state.range(1) != 0);
    for (auto _ : state) {
        bool ok = qel::IsWellFormedUTF8(text);
        benchmark::DoNotOptimize(ok);
    }
    // Uses the real text length, which can be a few bytes below the requested size.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_UTF8Validate)->ArgNames({"size", "multilingual"})->ArgsProduct({{1024, 64 * 1024}, {0, 1}});

// Payload to text as every text message is delivered.
void BM_UTF8Decode(benchmark::State& state)
{
    const auto text = Text(static_cast<std::size_t>(state.range(0)), state.range(1) != 0);
    for (auto _ : state)
        benchmark::DoNotOptimize(qel::DecodeUTF8Lenient(text));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_UTF8Decode)->ArgNames({"size", "multilingual"})->ArgsProduct({{1024, 64 * 1024}, {0, 1}});

} // namespace

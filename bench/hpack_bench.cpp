// HPACK on a browser's page request: decoding as the reading side of a connection does, and
// encoding as the writing side does, on a connection's first request (empty tables: literals,
// Huffman strings, table insertions) and on a repeated one (tables primed: indexed fields).
#include "qelHTTP2_HPACK.h"

#include <benchmark/benchmark.h>

#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

// The order of the fields matters to a run: each one that enters the dynamic table shifts the
// index of those before it. Both benchmarks encode this same list.
const qel::TqelHTTP2HeaderList kRequest = {
    {":method", "GET"},
    {":authority", "127.0.0.1:8443"},
    {":scheme", "https"},
    {":path", "/RTCMultiConnection-VideoConferencing.html"},
    {"sec-ch-ua", "\"Not_A Brand\";v=\"8\", \"Chromium\";v=\"120\""},
    {"sec-ch-ua-mobile", "?0"},
    {"sec-ch-ua-platform", "\"Linux\""},
    {"upgrade-insecure-requests", "1"},
    {"user-agent", "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0.0.0 Safari/537.36"},
    {"accept", "text/html,application/xhtml+xml,application/xml;q=0.9,image/avif,image/webp,image/apng,*/*;q=0.8,"
               "application/signed-exchange;v=b3;q=0.7"},
    {"sec-fetch-site", "none"},
    {"sec-fetch-mode", "navigate"},
    {"sec-fetch-user", "?1"},
    {"sec-fetch-dest", "document"},
    {"accept-encoding", "gzip, deflate, br"},
    {"accept-language", "en-US,en;q=0.9"},
    {"cookie", "sessionid=3F2A9C1D7E5B4A60; theme=dark"},
};

// Sums names and values as plain text. Throughput is based on this size in both cases, so the
// first and the repeated request can be compared although their encoded blocks differ in length.
std::size_t PlainSize()
{
    std::size_t n = 0;
    for (const auto& f : kRequest)
        n += f.Name.size() + f.Value.size();
    return n;
}

// state.range(0): 0 the first request of a connection, 1 the same request repeated.
void BM_HPackDecodeBrowserRequest(benchmark::State& state)
{
    const bool repeated = state.range(0) != 0;
    qel::TqelHTTP2_HPACK encoder;
    Bytes first, again;
    // One encoder writes both blocks in this order: the first fills its dynamic table, and the
    // second can then refer to those entries by index.
    encoder.Encode(kRequest, first);
    encoder.Encode(kRequest, again);
    qel::TqelHTTP2_HPACK primed;
    qel::TqelHTTP2HeaderList headers;
    // The decoder must see the first block before the second, since the indexes in the second
    // point at entries the first one inserted.
    primed.Decode(first, headers);
    for (auto _ : state) {
        if (repeated) {
            if (primed.Decode(again, headers).Status != qel::hpdsOK)
                state.SkipWithError("not decoded");
        } else {
            // A new decoder per iteration starts with an empty dynamic table, as a new connection
            // does. Its construction and destruction are inside the timed part.
            qel::TqelHTTP2_HPACK decoder;
            if (decoder.Decode(first, headers).Status != qel::hpdsOK)
                state.SkipWithError("not decoded");
        }
        benchmark::DoNotOptimize(headers.data());
    }
    // The encoded size of the block being decoded, shown beside the speed.
    state.counters["block_octets"] = static_cast<double>((repeated ? again : first).size());
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * PlainSize()));
}
BENCHMARK(BM_HPackDecodeBrowserRequest)->ArgName("repeated")->Arg(0)->Arg(1);

void BM_HPackEncodeBrowserRequest(benchmark::State& state)
{
    const bool repeated = state.range(0) != 0;
    qel::TqelHTTP2_HPACK primed;
    Bytes out;
    // Fills the table of the long-lived encoder before timing, so the repeated case starts from
    // its second request.
    primed.Encode(kRequest, out);
    for (auto _ : state) {
        // Drops the block of the previous round, including the priming one, but keeps its memory.
        out.clear();
        if (repeated) {
            primed.Encode(kRequest, out);
        } else {
            qel::TqelHTTP2_HPACK encoder;
            encoder.Encode(kRequest, out);
        }
        benchmark::DoNotOptimize(out.data());
    }
    // Holds the block from the last iteration alone, because the buffer is emptied at the start of
    // each one.
    state.counters["block_octets"] = static_cast<double>(out.size());
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * PlainSize()));
}
BENCHMARK(BM_HPackEncodeBrowserRequest)->ArgName("repeated")->Arg(0)->Arg(1);

} // namespace

#include "platform/compress/CompressError.h"
#include "platform/compress/RawDeflater.h"
#include "platform/compress/RawInflater.h"

#include "CompressTestData.h"

#include <gtest/gtest.h>

using namespace qel::platform::compress;
using namespace qel::platform::compress::test;

namespace {

Bytes Deflate(RawDeflater& d, const Bytes& plain, DeflateFlush flush = DeflateFlush::Sync)
{
    Bytes out;
    d.Compress(plain, flush, out);
    return out;
}

Bytes Inflate(RawInflater& i, const Bytes& packed)
{
    Bytes out;
    const auto r = i.Inflate(packed, out, 1u << 30);
    EXPECT_TRUE(r.Status == InflateStatus::Done || r.Status == InflateStatus::StreamEnd) << r.Message;
    return out;
}

bool EndsWithEmptyStoredBlock(const Bytes& b)
{
    return b.size() >= 4 && Bytes(b.end() - 4, b.end()) == Bytes{0x00, 0x00, 0xFF, 0xFF};
}

} // namespace

TEST(RawDeflater, SyncFlushedOutputInflatesBackForEverySize)
{
    struct Case {
        const char* name;
        Bytes plain;
    } cases[] = {
        {"one byte", Bytes{'x'}},
        {"text", Text(1000)},
        {"noise", Noise(100 * 1024)},
        {"large text", Text(3 * 1024 * 1024)},
    };
    for (const auto& c : cases) {
        RawDeflater d({1, 15, 9});
        RawInflater i(15);
        const Bytes packed = Deflate(d, c.plain);
        EXPECT_TRUE(EndsWithEmptyStoredBlock(packed)) << c.name;
        EXPECT_EQ(Inflate(i, packed), c.plain) << c.name;
    }
}

TEST(RawDeflater, FinishEndsTheStream)
{
    RawDeflater d({});
    RawInflater i(15);
    const Bytes packed = Deflate(d, Text(500), DeflateFlush::Finish);
    Bytes out;
    const auto r = i.Inflate(packed, out, 1u << 20);
    EXPECT_EQ(r.Status, InflateStatus::StreamEnd);
    EXPECT_EQ(r.Consumed, packed.size());
    EXPECT_EQ(out, Text(500));
}

TEST(RawDeflater, EmptyInputFinishedIsOneEmptyFinalBlock)
{
    RawDeflater d({1, 15, 8});
    EXPECT_EQ(Deflate(d, {}, DeflateFlush::Finish), (Bytes{0x03, 0x00}));
}

TEST(RawDeflater, StreamGoesOnAcrossFlushesAndRefersToEarlierInput)
{
    RawDeflater d({1, 15, 8});
    RawInflater i(15);
    const Bytes message = Noise(2000, 3); // nothing to find inside it, only the earlier copy
    const Bytes first = Deflate(d, message);
    const Bytes second = Deflate(d, message);
    EXPECT_LT(second.size(), 40u) << "the repeat is a few back references";
    EXPECT_EQ(Inflate(i, first), message);
    EXPECT_EQ(Inflate(i, second), message);
}

TEST(RawDeflater, DictionaryStandsInForEarlierInputAndResetForgetsIt)
{
    const Bytes history = Noise(4000, 5);
    RawDeflater d({1, 15, 8});
    d.SetDictionary(history);
    const Bytes packed = Deflate(d, history);
    EXPECT_LT(packed.size(), 64u) << "4000 bytes as a few back references";

    RawInflater without(15);
    Bytes out;
    EXPECT_EQ(without.Inflate(packed, out, 1u << 20).Status, InflateStatus::Corrupt);
    RawInflater with(15);
    with.SetDictionary(history);
    EXPECT_EQ(Inflate(with, packed), history);

    d.Reset();
    RawInflater fresh(15);
    EXPECT_EQ(Inflate(fresh, Deflate(d, history)), history) << "after Reset nothing earlier is referred to";
}

TEST(RawDeflater, HistoryIsTheLastWindowOfInput)
{
    struct Case {
        int windowBits;
        std::size_t expected;
    } cases[] = {{15, 32768}, {10, 1024}, {9, 512}};
    const Bytes plain = Text(100 * 1024, 9);
    for (const auto& c : cases) {
        RawDeflater d({1, c.windowBits, 8});
        Deflate(d, plain);
        const Bytes history = d.History();
        ASSERT_EQ(history.size(), c.expected) << c.windowBits;
        EXPECT_TRUE(std::equal(history.begin(), history.end(), plain.end() - static_cast<long>(c.expected)));
    }
}

TEST(RawDeflater, EightBitWindowOutputFitsAnEightBitInflater)
{
    RawDeflater d({1, 8, 8});
    RawInflater i(8);
    for (int n = 0; n < 3; ++n) {
        const Bytes plain = Text(5000, static_cast<unsigned>(n));
        EXPECT_EQ(Inflate(i, Deflate(d, plain)), plain) << n;
    }
}

TEST(RawDeflater, RefusedSettingsThrow)
{
    EXPECT_THROW(RawDeflater({1, 16, 8}), CompressError);
    EXPECT_THROW(RawDeflater({1, 7, 8}), CompressError);
    EXPECT_THROW(RawDeflater({1, 15, 0}), CompressError);
    EXPECT_THROW(RawDeflater({10, 15, 8}), CompressError);
}

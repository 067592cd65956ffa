#include "platform/compress/CompressError.h"
#include "platform/compress/RawDeflater.h"
#include "platform/compress/RawInflater.h"

#include "CompressTestData.h"

#include <gtest/gtest.h>

using namespace qel::platform::compress;
using namespace qel::platform::compress::test;

namespace {

Bytes Packed(const Bytes& plain, DeflateFlush flush = DeflateFlush::Sync)
{
    RawDeflater d({9, 15, 9});
    Bytes out;
    d.Compress(plain, flush, out);
    return out;
}

} // namespace

TEST(RawInflater, CapIsHeldExactly)
{
    const Bytes plain = Text(10000);
    const Bytes packed = Packed(plain);
    struct Case {
        std::size_t limit;
        InflateStatus status;
    } cases[] = {{10000, InflateStatus::Done}, {10001, InflateStatus::Done}, {9999, InflateStatus::TooBig},
                 {0, InflateStatus::TooBig}};
    for (const auto& c : cases) {
        RawInflater i(15);
        Bytes out;
        EXPECT_EQ(i.Inflate(packed, out, c.limit).Status, c.status) << c.limit;
        EXPECT_LE(out.size(), c.limit);
        if (c.status == InflateStatus::Done) {
            EXPECT_EQ(out, plain);
        }
    }
}

TEST(RawInflater, BombStopsAtTheCapWithoutReservingPastIt)
{
    const Bytes packed = Packed(Bytes(64 * 1024 * 1024, 0)); // about 64 KiB of deflate
    ASSERT_LT(packed.size(), 100u * 1024);
    constexpr std::size_t limit = 1024 * 1024;
    RawInflater i(15);
    Bytes out;
    EXPECT_EQ(i.Inflate(packed, out, limit).Status, InflateStatus::TooBig);
    EXPECT_LE(out.capacity(), limit);
}

TEST(RawInflater, OutputAppendsBehindWhatIsThere)
{
    RawInflater i(15);
    Bytes out{'a', 'b'};
    ASSERT_EQ(i.Inflate(Packed(Bytes{'c'}), out, 3).Status, InflateStatus::Done);
    EXPECT_EQ(out, (Bytes{'a', 'b', 'c'}));
}

TEST(RawInflater, InputSplitAtEveryByteGivesTheSameOutput)
{
    const Bytes plain = Text(3000, 4);
    const Bytes packed = Packed(plain);
    for (std::size_t cut = 0; cut <= packed.size(); ++cut) {
        RawInflater i(15);
        Bytes out;
        const std::span<const std::uint8_t> all(packed);
        ASSERT_EQ(i.Inflate(all.first(cut), out, 1u << 20).Status, InflateStatus::Done) << cut;
        ASSERT_EQ(i.Inflate(all.subspan(cut), out, 1u << 20).Status, InflateStatus::Done) << cut;
        ASSERT_EQ(out, plain) << cut;
    }
}

TEST(RawInflater, CorruptInputIsReportedWithZlibsText)
{
    RawInflater i(15);
    Bytes out;
    const auto r = i.Inflate(Bytes{0xFF, 0xFF, 0xFF, 0xFF}, out, 1024);
    EXPECT_EQ(r.Status, InflateStatus::Corrupt);
    EXPECT_FALSE(r.Message.empty());
}

TEST(RawInflater, StreamEndSaysWhereTheFinalBlockEnded)
{
    const Bytes stream = Packed(Text(700), DeflateFlush::Finish);
    Bytes input = stream;
    input.insert(input.end(), {0x00, 0x00, 0xFF, 0xFF});
    RawInflater i(15);
    Bytes out;
    const auto r = i.Inflate(input, out, 1u << 20);
    EXPECT_EQ(r.Status, InflateStatus::StreamEnd);
    EXPECT_EQ(r.Consumed, stream.size());
    EXPECT_EQ(out, Text(700));
}

TEST(RawInflater, ResetKeepHistoryLetsTheNextStreamReferToTheLastOne)
{
    const Bytes plain = Text(2000, 8);
    RawDeflater d({1, 15, 8});
    Bytes first, second;
    d.Compress(plain, DeflateFlush::Finish, first);
    d.Reset();
    d.SetDictionary(plain);
    d.Compress(plain, DeflateFlush::Sync, second);

    RawInflater i(15);
    Bytes out;
    ASSERT_EQ(i.Inflate(first, out, 1u << 20).Status, InflateStatus::StreamEnd);
    i.ResetKeepHistory();
    out.clear();
    ASSERT_EQ(i.Inflate(second, out, 1u << 20).Status, InflateStatus::Done);
    EXPECT_EQ(out, plain);
}

TEST(RawInflater, HistoryIsAtMostTheWindow)
{
    RawInflater i(10);
    RawDeflater d({1, 10, 8});
    Bytes packed, out;
    d.Compress(Text(50000), DeflateFlush::Sync, packed);
    ASSERT_EQ(i.Inflate(packed, out, 1u << 20).Status, InflateStatus::Done);
    EXPECT_EQ(i.History().size(), 1024u);
    i.Reset();
    EXPECT_TRUE(i.History().empty());
}

TEST(RawInflater, RefusedWindowThrows)
{
    EXPECT_THROW(RawInflater(16), CompressError);
    EXPECT_THROW(RawInflater(7), CompressError);
}

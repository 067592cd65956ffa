#include "platform/compress/MessageDeflater.h"
#include "platform/compress/MessageInflater.h"

#include "CompressTestData.h"

#include <gtest/gtest.h>

using namespace qel::platform::compress;
using namespace qel::platform::compress::test;

namespace {

Bytes Message(MessageDeflater& d, const Bytes& plain)
{
    Bytes out;
    d.Compress(plain, true, out);
    return out;
}

} // namespace

TEST(MessageInflater, TooBigAndCorruptDropTheStream)
{
    MessageDeflater d({1, 15, 8}, true);
    struct Case {
        const char* name;
        Bytes packed;
        std::size_t limit;
        InflateStatus status;
    } cases[] = {
        {"bomb", Message(d, Bytes(8 * 1024 * 1024, 'z')), 64 * 1024, InflateStatus::TooBig},
        {"garbage", Bytes{0xFF, 0xFE, 0xFD, 0xFC, 0xFB}, 1024, InflateStatus::Corrupt},
    };
    for (const auto& c : cases) {
        MessageInflater i(15, true);
        Bytes out;
        EXPECT_EQ(i.Decompress(c.packed, true, out, c.limit).Status, c.status) << c.name;
        EXPECT_LE(out.capacity(), c.limit) << c.name;
        EXPECT_FALSE(i.HoldsStream()) << c.name;
    }
}

TEST(MessageInflater, FinalBlockInsideAMessageKeepsTheWindowForTheNext)
{
    // A sender that ends messages with final blocks and still refers back (as zlib's
    // deflateReset plus the old window as dictionary does).
    const Bytes plain = Noise(1500);
    RawDeflater raw({1, 15, 8});
    Bytes first, second;
    raw.Compress(plain, DeflateFlush::Finish, first);
    raw.Reset();
    raw.SetDictionary(plain);
    raw.Compress(plain, DeflateFlush::Finish, second);

    MessageInflater i(15, true);
    Bytes out;
    ASSERT_EQ(i.Decompress(first, true, out, 1u << 20).Status, InflateStatus::Done);
    ASSERT_EQ(i.Decompress(second, true, out, 1u << 20).Status, InflateStatus::Done);
    EXPECT_EQ(out, Join(plain, plain));
}

TEST(MessageInflater, ReleaseBetweenMessagesKeepsTheWindowOnly)
{
    struct Case {
        int windowBits;
        std::size_t history;
    } cases[] = {{15, 32768}, {9, 512}};
    for (const auto& c : cases) {
        MessageDeflater d({1, c.windowBits, 8}, true);
        MessageInflater i(c.windowBits, true);
        const Bytes plain = Noise(40000);
        Bytes out;
        ASSERT_EQ(i.Decompress(Message(d, plain), true, out, 1u << 20).Status, InflateStatus::Done);
        EXPECT_TRUE(i.Release());
        EXPECT_FALSE(i.HoldsStream());
        EXPECT_EQ(i.HistorySize(), c.history) << c.windowBits;
        out.clear();
        const Bytes tail(plain.end() - 200, plain.end());
        ASSERT_EQ(i.Decompress(Message(d, tail), true, out, 1u << 20).Status, InflateStatus::Done);
        EXPECT_EQ(out, tail) << c.windowBits;
    }
}

TEST(MessageInflater, ReleaseWaitsForTheLastPiece)
{
    MessageDeflater d({1, 15, 8}, true);
    Bytes first, last, out;
    d.Compress(Text(300), false, first);
    d.Compress(Text(300), true, last);
    MessageInflater i(15, false);
    ASSERT_EQ(i.Decompress(first, false, out, 1u << 20).Status, InflateStatus::Done);
    EXPECT_FALSE(i.Release());
    ASSERT_EQ(i.Decompress(last, true, out, 1u << 20).Status, InflateStatus::Done);
    EXPECT_TRUE(i.Release());
    EXPECT_EQ(i.HistorySize(), 0u) << "no context takeover: nothing to keep";
}

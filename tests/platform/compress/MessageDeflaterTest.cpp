#include "platform/compress/MessageDeflater.h"
#include "platform/compress/MessageInflater.h"

#include "CompressTestData.h"

#include <gtest/gtest.h>

using namespace qel::platform::compress;
using namespace qel::platform::compress::test;

namespace {

constexpr DeflateSettings kFast{1, 15, 8};

Bytes Message(MessageDeflater& d, const Bytes& plain)
{
    Bytes out;
    d.Compress(plain, true, out);
    return out;
}

Bytes Plain(MessageInflater& i, const Bytes& packed)
{
    Bytes out;
    const auto r = i.Decompress(packed, true, out, 1u << 30);
    EXPECT_EQ(r.Status, InflateStatus::Done) << r.Message;
    return out;
}

} // namespace

TEST(MessageDeflater, MessagesOfEverySizeRoundTripWithoutTheStoredBlockMarker)
{
    MessageDeflater d(kFast, true);
    MessageInflater i(15, true);
    for (const Bytes& plain : {Bytes{'a'}, Text(100), Noise(70 * 1024), Text(1024 * 1024), Bytes{'b'}}) {
        const Bytes packed = Message(d, plain);
        ASSERT_GE(packed.size(), 1u);
        EXPECT_NE(Bytes(packed.end() - std::min<long>(4, static_cast<long>(packed.size())), packed.end()),
                  (Bytes{0x00, 0x00, 0xFF, 0xFF}));
        EXPECT_EQ(Plain(i, packed), plain) << plain.size();
    }
}

TEST(MessageDeflater, EmptyMessageIsOneByteAndTheContextGoesOn)
{
    MessageDeflater d(kFast, true);
    MessageInflater i(15, true);
    const Bytes plain = Noise(3000);
    EXPECT_EQ(Plain(i, Message(d, plain)), plain);
    const Bytes empty = Message(d, {});
    EXPECT_EQ(empty, (Bytes{0x00}));
    EXPECT_TRUE(Plain(i, empty).empty());
    const Bytes again = Message(d, plain);
    EXPECT_LT(again.size(), 40u) << "still refers to the message before the empty one";
    EXPECT_EQ(Plain(i, again), plain);
}

TEST(MessageDeflater, ContextTakeoverDecidesWhetherARepeatIsABackReference)
{
    const Bytes plain = Noise(2000);
    MessageDeflater takeover(kFast, true);
    Message(takeover, plain);
    EXPECT_LT(Message(takeover, plain).size(), 40u);

    MessageDeflater alone(kFast, false);
    const Bytes first = Message(alone, plain);
    const Bytes second = Message(alone, plain);
    EXPECT_EQ(first, second);
    MessageInflater fresh(15, false);
    EXPECT_EQ(Plain(fresh, second), plain);
}

TEST(MessageDeflater, MessageInPiecesReadsBackInPiecesOrWhole)
{
    const Bytes plain = Text(9000, 2);
    MessageDeflater d(kFast, true);
    Bytes pieces[3];
    d.Compress(std::span(plain).first(4000), false, pieces[0]);
    d.Compress({}, false, pieces[1]);
    d.Compress(std::span(plain).subspan(4000), true, pieces[2]);

    MessageInflater byPiece(15, true);
    Bytes out;
    for (int k = 0; k < 3; ++k)
        ASSERT_EQ(byPiece.Decompress(pieces[k], k == 2, out, 1u << 20).Status, InflateStatus::Done) << k;
    EXPECT_EQ(out, plain);

    MessageInflater whole(15, true);
    EXPECT_EQ(Plain(whole, Join(pieces[0], pieces[1], pieces[2])), plain);
}

TEST(MessageDeflater, EmptyLastPieceEndsAMessageInPieces)
{
    const Bytes plain = Text(500, 3);
    MessageDeflater d(kFast, true);
    Bytes first, last;
    d.Compress(plain, false, first);
    d.Compress({}, true, last);
    EXPECT_EQ(last, (Bytes{0x00}));
    MessageInflater i(15, true);
    Bytes out;
    ASSERT_EQ(i.Decompress(first, false, out, 1u << 20).Status, InflateStatus::Done);
    ASSERT_EQ(i.Decompress(last, true, out, 1u << 20).Status, InflateStatus::Done);
    EXPECT_EQ(out, plain);
    EXPECT_EQ(Plain(i, Message(d, plain)), plain);
}

TEST(MessageDeflater, ReleaseFreesTheStreamAndKeepsOnlyTheWindow)
{
    const Bytes plain = Noise(50 * 1024);
    MessageDeflater d(kFast, true);
    MessageInflater i(15, true);
    EXPECT_EQ(Plain(i, Message(d, plain)), plain);
    EXPECT_TRUE(d.Release());
    EXPECT_FALSE(d.HoldsStream());
    EXPECT_EQ(d.HistorySize(), 32768u);
    const Bytes again = Message(d, Bytes(plain.end() - 1000, plain.end()));
    EXPECT_LT(again.size(), 40u) << "still refers to the history";
    EXPECT_EQ(Plain(i, again), Bytes(plain.end() - 1000, plain.end()));
    EXPECT_EQ(d.HistorySize(), 0u) << "the stream holds it again";
}

TEST(MessageDeflater, ReleaseWaitsForTheEndOfAMessageAndKeepsNothingWithoutTakeover)
{
    MessageDeflater d(kFast, false);
    Bytes out;
    d.Compress(Text(100), false, out);
    EXPECT_FALSE(d.Release());
    EXPECT_TRUE(d.HoldsStream());
    d.Compress(Text(100), true, out);
    EXPECT_TRUE(d.Release());
    EXPECT_FALSE(d.HoldsStream());
    EXPECT_EQ(d.HistorySize(), 0u);
}

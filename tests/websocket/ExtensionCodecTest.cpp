// Compressing and decompressing data frames with the negotiated extensions: the bytes on the
// wire, RSV1, context takeover, fragments, both extensions at once, and freeing idle streams.
#include "qelBase_Classes.h"
#include "qelWebSocket_Extensions.h"

#include "CompressionClient.h"
#include "platform/compress/RawInflater.h"

#include <gtest/gtest.h>

#include <random>

using namespace qel;
using namespace qel::test;
using platform::compress::InflateStatus;
using platform::compress::RawInflater;

namespace {

// Printable bytes with nothing repeated inside: only earlier messages can be referred to.
Bytes Unique(std::size_t aSize, unsigned aSeed = 1)
{
    // The same seed gives the same bytes on each call, which is how the tests send a message
    // twice. A shorter text is also the beginning of a longer one with the same seed.
    std::mt19937 random(aSeed);
    Bytes out(aSize);
    // random() % 95 gives 0 to 94, so the bytes run from 32 to 126. That is about 6.6 bits of
    // content per byte, so 1000 bytes can't shrink much below 820 unless they refer to something
    // earlier.
    for (auto& b : out)
        b = static_cast<std::uint8_t>(' ' + random() % 95);
    return out;
}

// The server side after the client's offer.
void Negotiate(TqelWSExtensions& e, const std::string& aOffer)
{
    e.SetMode(appServer);
    // Both extensions are allowed, so the offer alone decides which become active.
    e.PerMessage_Deflate().SetEnabled(true);
    e.DeflateFrame().SetEnabled(true);
    e.DecodeExtensions(aOffer);
    // A failed ASSERT returns from this helper only; the calling test goes on.
    ASSERT_TRUE(e.ExtensionNegotiated()) << aOffer;
}

// One data frame as the server writes it.
WireFrame WriteFrame(TqelWSExtensions& e, const Bytes& aPayload, bool aFirst = true, bool aFinal = true)
{
    WireFrame w;
    // The payload goes through the codec frame by frame, so calls must be made in the order the
    // peer will read them.
    e.WriteStream(aPayload, aFinal, w.Payload);
    std::uint8_t head = 0;
    e.EncodeHeader(head, aFirst);
    w.Fin = aFinal;
    // EncodeHeader adds the extension bits to a zero byte. RSV1 is 0x40 there, and the shift by 4
    // turns it into 4, the value RSV1() tests.
    w.Rsv = static_cast<std::uint8_t>(head >> 4);
    w.OpCode = aFirst ? 1 : 0;
    return w;
}

bool RSV1(const WireFrame& aFrame)
{
    return (aFrame.Rsv & 4) != 0;
}

// Inflates one message on its own, as a receiver without earlier messages would.
Bytes InflateAlone(const Bytes& aPayload)
{
    // A new inflater for each call has an empty window, so data that refers back to an earlier
    // message can't give its text here.
    RawInflater i(15);
    // The sender strips the four bytes 00 00 ff ff that end a flushed deflate block. They have to
    // be put back before the last block is complete.
    Bytes input = Join({aPayload, FromHex("00 00 ff ff")});
    Bytes out;
    const auto r = i.Inflate(input, out, 1u << 30);
    // The error text is returned in place of the data, so a failed comparison shows why inflating
    // failed.
    if (r.Status == InflateStatus::Corrupt || r.Status == InflateStatus::TooBig)
        return ToBytes("<" + r.Message + ">");
    return out;
}

// The client's side of the same extensions, reading what the server wrote.
struct Peer : CompressionClient {
    using CompressionClient::CompressionClient;
    // Starts with an empty buffer, so it suits messages of one frame. For fragments the tests call
    // ReadFrame themselves with one buffer, to which each call appends.
    Bytes Message(const WireFrame& aFrame)
    {
        Bytes out;
        EXPECT_EQ(ReadFrame(aFrame, out), dcDone);
        return out;
    }
};

} // namespace

// An empty flush writes 00 00 00 ff ff; without the four stripped bytes a single 00 is left. The
// second round repeats this after real text has gone through, so the result must not depend on the
// history.
TEST(ExtensionCodec, EmptyMessageIsTheByte00MarkedRSV1)
{
    TqelWSExtensions e;
    Negotiate(e, "permessage-deflate");
    Peer peer(true, false);
    for (int n = 0; n < 2; ++n) {
        const WireFrame w = WriteFrame(e, {});
        EXPECT_TRUE(RSV1(w));
        EXPECT_EQ(Hex(w.Payload), "00");
        EXPECT_TRUE(peer.Message(w).empty());
        EXPECT_EQ(peer.Message(WriteFrame(e, ToBytes("after"))), ToBytes("after"));
    }
}

// One codec and one peer serve all sizes of an offer, so each message is also read with the
// history of the ones before. The sizes lie on both sides of 125, the longest short frame length,
// and of the 32 KiB deflate window.
TEST(ExtensionCodec, MessagesOfEverySizeReadBackThroughThePeer)
{
    for (const std::string offer : {"permessage-deflate", "permessage-deflate; server_max_window_bits=9",
                                    "x-webkit-deflate-frame"}) {
        TqelWSExtensions e;
        Negotiate(e, offer);
        // The peer is set up from what the server made active, so the same loop serves both
        // extensions.
        Peer peer(e.PerMessage_Deflate().Active(), e.DeflateFrame().Active());
        for (const std::size_t size : {1u, 125u, 126u, 70000u, 1u << 20}) {
            const Bytes plain = Unique(size, static_cast<unsigned>(size));
            const WireFrame w = WriteFrame(e, plain);
            EXPECT_TRUE(RSV1(w)) << offer;
            EXPECT_EQ(peer.Message(w), plain) << offer << " " << size;
        }
    }
}

TEST(ExtensionCodec, WithContextTakeoverARepeatedMessageIsAFewBytes)
{
    TqelWSExtensions e;
    Negotiate(e, "permessage-deflate; client_max_window_bits");
    const Bytes plain = Unique(1000);
    const WireFrame first = WriteFrame(e, plain);
    const WireFrame second = WriteFrame(e, plain);
    // 1000 unrepeated characters at about 6.6 bits each come to some 820 bytes, well over 700.
    EXPECT_GT(first.Payload.size(), 700u);
    // A deflate match covers at most 258 bytes, so four of them (258 + 258 + 258 + 226) replace
    // the whole second message.
    EXPECT_LT(second.Payload.size(), 20u);
    EXPECT_NE(InflateAlone(second.Payload), plain) << "the second refers to the first";
    Peer peer(true, false);
    // The peer has to read the first message before the second, whose matches point into it.
    EXPECT_EQ(peer.Message(first), plain);
    EXPECT_EQ(peer.Message(second), plain);
}

TEST(ExtensionCodec, ServerNoContextTakeoverMakesEachMessageDecodableAlone)
{
    TqelWSExtensions e;
    Negotiate(e, "permessage-deflate; server_no_context_takeover");
    const Bytes plain = Unique(1000);
    const WireFrame first = WriteFrame(e, plain);
    const WireFrame second = WriteFrame(e, plain);
    // Each message starts from an empty window, so equal input gives equal output. With a kept
    // window the second would be much shorter.
    EXPECT_EQ(first.Payload, second.Payload);
    EXPECT_EQ(InflateAlone(first.Payload), plain);
    EXPECT_EQ(InflateAlone(second.Payload), plain);
}

TEST(ExtensionCodec, PerMessageDeflateMarksOnlyTheFirstFrameOfAMessage)
{
    TqelWSExtensions e;
    Negotiate(e, "permessage-deflate");
    const Bytes plain = Unique(3000);
    const std::span<const std::uint8_t> all(plain);
    // The elements of a braced list are evaluated from left to right, so the three frames are
    // compressed in sending order: 1000 bytes, none, then 2000.
    const WireFrame frames[] = {WriteFrame(e, Bytes(all.begin(), all.begin() + 1000), true, false),
                           WriteFrame(e, {}, false, false),
                           WriteFrame(e, Bytes(all.begin() + 1000, all.end()), false, true)};
    EXPECT_TRUE(RSV1(frames[0]));
    EXPECT_FALSE(RSV1(frames[1]));
    EXPECT_FALSE(RSV1(frames[2]));
    // InflateAlone adds the stripped tail once, after the third payload. The joined frames must
    // therefore form one stream that lacks the tail only at its very end.
    EXPECT_EQ(InflateAlone(Join({frames[0].Payload, frames[1].Payload, frames[2].Payload})), plain)
        << "one deflate stream across the frames";
    Peer peer(true, false);
    Bytes out;
    for (int k = 0; k < 3; ++k)
        ASSERT_EQ(peer.ReadFrame(frames[k], out), dcDone) << k;
    EXPECT_EQ(out, plain);
}

TEST(ExtensionCodec, DeflateFrameCompressesAndMarksEveryFrame)
{
    TqelWSExtensions e;
    Negotiate(e, "x-webkit-deflate-frame");
    Peer peer(false, true);
    Bytes out;
    // The third piece equals the first, 1000 bytes further back in the stream.
    const Bytes pieces[] = {Unique(500, 1), Unique(500, 2), Unique(500, 1)};
    for (int k = 0; k < 3; ++k) {
        const WireFrame w = WriteFrame(e, pieces[k], k == 0, k == 2);
        EXPECT_TRUE(RSV1(w)) << k;
        // 500 fresh characters need about 410 bytes. The repeated piece takes two matches (258 +
        // 242), which shows that the window carries over from frame to frame.
        EXPECT_LT(w.Payload.size(), k == 2 ? 40u : 600u) << k;
        ASSERT_EQ(peer.ReadFrame(w, out), dcDone) << k;
    }
    EXPECT_EQ(out, Join({pieces[0], pieces[1], pieces[2]}));
}

TEST(ExtensionCodec, BothExtensionsCompressInTurnAndReadBackInReverse)
{
    TqelWSExtensions e;
    // The order matters: with permessage-deflate named first, deflate-frame would not become
    // active.
    Negotiate(e, "x-webkit-deflate-frame, permessage-deflate");
    ASSERT_TRUE(e.PerMessage_Deflate().Active());
    ASSERT_TRUE(e.DeflateFrame().Active());
    Peer peer(true, true);
    for (int n = 0; n < 3; ++n) {
        // The seeds run 0, 1, 0, so the third message repeats the first and both layers must have
        // kept their windows in step with the peer.
        const Bytes plain = Unique(2000, static_cast<unsigned>(n % 2));
        const WireFrame w = WriteFrame(e, plain);
        EXPECT_TRUE(RSV1(w));
        EXPECT_EQ(peer.Message(w), plain) << n;
    }
}

TEST(ExtensionCodec, ReadingStopsAtTheLimit)
{
    TqelWSExtensions e;
    Negotiate(e, "permessage-deflate");
    const WireFrame w = WriteFrame(e, Bytes(1 << 20, 'z'));
    Peer peer(true, false);
    Bytes out;
    EXPECT_EQ(peer.ReadFrame(w, out, 4096), dcTooBig);
    // The capacity is checked rather than the size, because a buffer that grew and was then cut
    // back would still have used the memory.
    EXPECT_LE(out.capacity(), 4096u);
}

TEST(ExtensionCodec, GarbageFailsToRead)
{
    Peer peer(true, false);
    Bytes out;
    // The low three bits of ff mark a last block of type 3, which deflate reserves, so reading
    // fails at the first byte. The 4 is RSV1; without it the payload would not count as
    // compressed.
    EXPECT_EQ(peer.ReadFrame(WireFrame{true, 4, 1, false, 0, FromHex("ff ff ff ff ff")}, out), dcFailed);
}

TEST(ExtensionCodec, DecompressionAllowsTheLargestWindowUnlessTheClientBoundItself)
{
    // The server would have the client keep to 2^9 bytes, but this client never agreed to it.
    TqelWSExtensions server;
    server.PerMessage_Deflate().SetClientMaxWindowBits(9);
    Negotiate(server, "permessage-deflate");
    TqelWSExtensions client;
    client.SetMode(appClient);
    // The client is made active directly, without an exchange of offers, so no window limit from
    // the server reaches it.
    client.PerMessage_Deflate().SetActive(true);
    const Bytes far = Unique(20000);
    // The second message repeats the first 1000 bytes of the one before, 20000 bytes back. That is
    // within 2^15 = 32768 but far outside 2^9 = 512, so a server inflating with the smaller window
    // could not resolve such a match.
    for (const Bytes& plain : {far, Bytes(far.begin(), far.begin() + 1000)}) {
        WireFrame w = WriteFrame(client, plain);
        Bytes out;
        // 0xC1 is FIN, RSV1 and the text opcode. The server learns from it that the payload is
        // compressed, so it has to come before ReadStream.
        server.DecodeHeader(0xC1);
        ASSERT_EQ(server.ReadStream(w.Payload, true, true, out, 1u << 20), dcDone);
        EXPECT_EQ(out, plain);
    }
}

TEST(ExtensionCodec, IdleStreamsAreFreedAndTheContextSurvives)
{
    TqelWSExtensions e;
    Negotiate(e, "permessage-deflate");
    Peer peer(true, false);
    const Bytes plain = Unique(1000);
    EXPECT_EQ(peer.Message(WriteFrame(e, plain)), plain);
    EXPECT_TRUE(e.HoldsStreams());
    // The argument is a point in time: streams last used before it are freed. A minute ago lies
    // before the write above, so the stream stays.
    e.ReleaseIdle(std::chrono::steady_clock::now() - std::chrono::seconds(60));
    EXPECT_TRUE(e.HoldsStreams()) << "used within the last minute";
    // A time in the future makes even a stream used just now count as idle, which spares the test
    // a wait.
    e.ReleaseIdle(std::chrono::steady_clock::now() + std::chrono::seconds(1));
    EXPECT_FALSE(e.HoldsStreams());
    const WireFrame again = WriteFrame(e, plain);
    // The stream made anew must start with the old window. The peer never dropped its own, so both
    // sides still have to agree on the history.
    EXPECT_LT(again.Payload.size(), 20u) << "the history was kept";
    EXPECT_EQ(peer.Message(again), plain);
}

TEST(ExtensionCodec, WithoutAModeNothingIsCompressedOrDecompressed)
{
    TqelWSExtensions e;
    e.PerMessage_Deflate().SetEnabled(true);
    e.DecodeExtensions("permessage-deflate");
    // Negotiation succeeds without a mode; only using the streams fails.
    ASSERT_TRUE(e.ExtensionNegotiated());
    Bytes out;
    try {
        e.WriteStream(ToBytes("x"), true, out);
        ADD_FAILURE() << "compressed without a mode";
    } catch (const TqelWSException& error) {
        EXPECT_STREQ(error.what(), "Error Inflating Frame.");
    }
    e.DecodeHeader(0xC1);
    // Reading reports the missing mode as dcFailed, where writing throws.
    EXPECT_EQ(e.ReadStream(FromHex("4a 04 00"), true, true, out, 1024), dcFailed);
}

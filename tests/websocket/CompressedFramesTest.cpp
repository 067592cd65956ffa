// A connection with a negotiated compression extension: compressed frames in every delivery
// mode, the RSV rules, broken and oversized compressed data, and compressed writes.
#include "CompressionClient.h"
#include "MemoryConnection.h"

#include <gtest/gtest.h>

using namespace qel;
using namespace qel::test;

namespace {

// Makes the connection the server side, allows both extensions and lets it pick from the client's
// offer. The mode is set before the offer is decoded because no zlib stream starts without one, as
// FailedCompressionIsAWriteError shows. An empty offer leaves no extension negotiated.
void Negotiate(TqelWSExtensions& e, const std::string& aOffer)
{
    e.SetMode(appServer);
    e.PerMessage_Deflate().SetEnabled(true);
    e.DeflateFrame().SetEnabled(true);
    e.DecodeExtensions(aOffer);
}

// Gives one digit per frame, in wire order. RSV1 is the highest of the three bits and counts 4, so
// "400" is a marked frame followed by two unmarked ones.
std::string RsvOf(const std::vector<WireFrame>& aFrames)
{
    std::string out;
    for (const auto& f : aFrames)
        out += std::to_string(f.Rsv);
    return out;
}

} // namespace

TEST(CompressedFrames, CompressedMessageIsDeliveredPlainAndAnUncompressedOneAsItIs)
{
    MemoryConnection c;
    Negotiate(c.Extensions(), "permessage-deflate");
    CompressionClient client;
    // One client compresses both marked messages, so its history runs from "hello" to "bin". The
    // text between them has RSV1 clear (0x81) and must bypass the inflater without disturbing that
    // history.
    EXPECT_EQ(c.Feed(Join({client.Frame(1, "hello"), ClientFrame(0x81, "plain"), client.Frame(2, "bin")})), "");
    EXPECT_EQ(c.Events, (std::vector<std::string>{"message:hello", "message:plain", "binary:bin"}));
    EXPECT_EQ(c.Logged, (std::vector<std::string>{"1:hello", "1:plain", "2:bin"}));
}

TEST(CompressedFrames, FragmentedCompressedMessageInEveryDeliveryMode)
{
    // frgOnlyFragmented hands out each piece alone, while frgAll hands out the text gathered so
    // far (a, ab, abc) and then the whole message.
    struct Case {
        TwsFragmentedMessages mode;
        std::vector<std::string> events;
    } cases[] = {
        {frgOnlyBuffer, {"message:abc"}},
        {frgOnlyFragmented, {"fragment:text:more:a", "fragment:text:more:b", "fragment:text:last:c"}},
        {frgAll, {"fragment:text:more:a", "fragment:text:more:ab", "fragment:text:last:abc", "message:abc"}},
    };
    for (const auto& t : cases) {
        for (const bool perMessage : {true, false}) {
            MemoryConnection c;
            Negotiate(c.Extensions(), perMessage ? "permessage-deflate" : "x-webkit-deflate-frame");
            c.SetFragmentedMessages(t.mode);
            // The two flags are opposites, so the client has exactly one extension active, the one
            // the connection negotiated.
            CompressionClient client(perMessage, !perMessage);
            // The uncompressed ping sits between two compressed fragments. It must neither reach
            // the inflater nor raise an event.
            const Bytes wire = Join({client.Frame(1, "a", false), ClientFrame(0x89, "p"), client.Frame(0, "b", false),
                                     client.Frame(0, "c", true)});
            EXPECT_EQ(c.Feed(wire), "");
            EXPECT_EQ(c.Events, t.events) << int(t.mode) << " " << perMessage;
        }
    }
}

TEST(CompressedFrames, RsvBitsOutsideWhatTheExtensionDefinesClose1002)
{
    const std::string outside = "Invalid value of RSV for the negotiated Extension";
    // The first byte of each frame adds up from FIN 0x80, RSV1 0x40, RSV2 0x20, RSV3 0x10 and the
    // opcode: 0xC9 is FIN, RSV1 and ping (9). The close case carries the valid code 1000 (03 e8),
    // so only its RSV bit can be refused.
    struct Case {
        const char* name;
        std::string offer;
        Bytes wire;
        std::string error;
    } cases[] = {
        {"RSV1 on a ping", "permessage-deflate", ClientFrame(0xC9, "p"), outside},
        {"RSV1 on a close", "permessage-deflate", ClientFrame(0xC8, "\x03\xe8"), outside},
        {"RSV2 on text", "permessage-deflate", ClientFrame(0xA1, "a"), outside},
        {"RSV3 on binary", "x-webkit-deflate-frame", ClientFrame(0x92, "a"), outside},
        {"RSV1 on a continuation", "permessage-deflate",
         Join({ClientFrame(0x01, "a"), ClientFrame(0xC0, "b")}), outside},
        {"RSV1 without an extension", "", ClientFrame(0xC1, "a"), "Invalid value of RSV while no Extension Negotiated"},
    };
    for (const auto& t : cases) {
        MemoryConnection c;
        Negotiate(c.Extensions(), t.offer);
        EXPECT_EQ(c.Feed(t.wire), t.error) << t.name;
        EXPECT_EQ(c.WrittenCloseCode(), 1002) << t.name;
        EXPECT_TRUE(c.Events.empty()) << t.name;
    }
}

// Marking a continuation is legal here, whereas permessage-deflate refuses it with 1002 because
// there RSV1 belongs to the message's first frame.
TEST(CompressedFrames, DeflateFrameMayMarkContinuationFrames)
{
    MemoryConnection c;
    Negotiate(c.Extensions(), "x-webkit-deflate-frame");
    CompressionClient client(false, true);
    // The first frame goes uncompressed, the second compressed: each frame stands for itself.
    EXPECT_EQ(c.Feed(Join({ClientFrame(0x01, "plain "), client.Frame(0, "packed", true)})), "");
    EXPECT_EQ(c.Events, std::vector<std::string>{"message:plain packed"});
}

TEST(CompressedFrames, DataThatDoesNotInflateIsRaisedWithoutACloseFrame)
{
    MemoryConnection c;
    Negotiate(c.Extensions(), "permessage-deflate");
    // The low bits of the first ff select deflate's reserved block type 3, so inflating fails on
    // the first byte.
    EXPECT_EQ(c.Feed(ClientFrame(0xC1, FromHex("ff ff ff ff"))), "Error Deflating Frame.");
    EXPECT_EQ(c.WrittenCloseCode(), -1);
    EXPECT_TRUE(c.Events.empty());
}

TEST(CompressedFrames, MessageInflatingPastTheLimitCloses1009)
{
    // Both modes are tried because the limit must also hold when pieces are delivered without
    // being gathered.
    for (const auto mode : {frgOnlyBuffer, frgOnlyFragmented}) {
        MemoryConnection c;
        Negotiate(c.Extensions(), "permessage-deflate");
        c.SetMaxMessageSize(64 * 1024);
        c.SetFragmentedMessages(mode);
        CompressionClient client;
        // 65537 equal characters shrink to a payload far below the limit, so the length in the
        // frame header cannot reveal the excess. Only counting the inflated bytes does.
        const std::string big(64 * 1024 + 1, 'z');
        EXPECT_EQ(c.Feed(client.Frame(1, big)), "Message too big") << int(mode);
        EXPECT_EQ(c.WrittenCloseCode(), 1009) << int(mode);
        EXPECT_TRUE(c.Events.empty()) << int(mode);
    }
    MemoryConnection atLimit;
    Negotiate(atLimit.Extensions(), "permessage-deflate");
    atLimit.SetMaxMessageSize(64 * 1024);
    CompressionClient client;
    // Exactly 65536 plain bytes still pass: the limit is inclusive.
    EXPECT_EQ(atLimit.Feed(client.Frame(2, std::string(64 * 1024, 'z'))), "");
    EXPECT_EQ(atLimit.Events.size(), 1u);
}

TEST(CompressedFrames, GatheredFragmentsCountTheirPlainBytesAgainstTheLimit)
{
    MemoryConnection c;
    Negotiate(c.Extensions(), "permessage-deflate");
    c.SetMaxMessageSize(1000);
    CompressionClient client;
    // Each half is within the limit of 1000, but together they make 1200. The count must therefore
    // carry over from one fragment to the next.
    const std::string half(600, 'q');
    EXPECT_EQ(c.Feed(Join({client.Frame(1, half, false), client.Frame(0, half, true)})), "Message too big");
    EXPECT_EQ(c.WrittenCloseCode(), 1009);
}

TEST(CompressedFrames, WritesAreCompressedWithRsv1OnTheFirstFrameOfEachMessage)
{
    // A split at 3 cuts the eight letters into 3, 3 and 2, giving "400". The mark starts afresh
    // with each message, hence "44", and an empty message is marked too.
    struct Case {
        const char* name;
        std::function<void(MemoryConnection&)> write;
        std::string rsv;
        std::string text;
    } cases[] = {
        {"text", [](MemoryConnection& c) { c.WriteData(std::string("hello")); }, "4", "hello"},
        {"binary", [](MemoryConnection& c) { c.WriteData(ToBytes("bytes")); }, "4", "bytes"},
        {"empty", [](MemoryConnection& c) { c.WriteData(std::string()); }, "4", ""},
        {"split by size", [](MemoryConnection& c) { c.WriteData(std::string("abcdefgh"), 3); }, "400", "abcdefgh"},
        {"streamed",
         [](MemoryConnection& c) {
             // The three calls form one message and must keep this order: the first opens it, the
             // last sets FIN.
             c.WriteData(std::string("ab"), 0, stmFirst);
             c.WriteData(std::string("cd"), 0, stmContinue);
             c.WriteData(std::string("ef"), 0, stmLast);
         },
         "400", "abcdef"},
        {"two messages",
         [](MemoryConnection& c) {
             c.WriteData(std::string("same"));
             c.WriteData(std::string("same"));
         },
         "44", "samesame"},
    };
    for (const auto& t : cases) {
        MemoryConnection c;
        Negotiate(c.Extensions(), "permessage-deflate");
        t.write(c);
        const auto frames = c.Written();
        EXPECT_EQ(RsvOf(frames), t.rsv) << t.name;
        // A new client per case, because its inflating history has to start where the new
        // connection's compressing history starts.
        CompressionClient client;
        EXPECT_EQ(client.Read(frames), t.text) << t.name;
    }
}

TEST(CompressedFrames, ControlFramesAreNeverCompressed)
{
    MemoryConnection c;
    Negotiate(c.Extensions(), "permessage-deflate, x-webkit-deflate-frame");
    EXPECT_EQ(c.Feed(ClientFrame(0x89, "ping me")), "");
    c.Ping("mine");
    c.Close(4000);
    const auto frames = c.Written();
    // Stops here on a wrong count, since the frames are indexed below: the pong, the connection's
    // own ping, then the close.
    ASSERT_EQ(frames.size(), 3u);
    EXPECT_EQ(RsvOf(frames), "000");
    EXPECT_EQ(ToText(frames[0].Payload), "ping me");
    EXPECT_EQ(ToText(frames[1].Payload), "mine");
}

TEST(CompressedFrames, FailedCompressionIsAWriteError)
{
    MemoryConnection c;
    c.Extensions().PerMessage_Deflate().SetEnabled(true); // no mode: no zlib stream starts
    c.Extensions().DecodeExtensions("permessage-deflate");
    try {
        c.WriteData(std::string("x"));
        // Marks the test failed if the write returns normally, yet lets the check of Output below
        // still run.
        ADD_FAILURE() << "written";
    } catch (const TqelWSException& error) {
        EXPECT_STREQ(error.what(), "Error writing message Error Inflating Frame..");
    }
    // Compression fails before anything is sent, so the peer never sees part of a frame.
    EXPECT_TRUE(c.Output.empty());
}

TEST(CompressedFrames, IdleCompressionStreamsAreFreedBetweenReads)
{
    MemoryConnection c;
    Negotiate(c.Extensions(), "permessage-deflate");
    CompressionClient client;
    // Echoing puts both directions to work, inflating the request and compressing the reply.
    c.SetOnMessage([](TqelWSConnection* conn, const std::string& text) { conn->WriteData(text); });
    EXPECT_EQ(c.Feed(client.Frame(1, "echo me")), "");
    EXPECT_TRUE(c.Extensions().HoldsStreams());
    c.DoReleaseIdleCompression();
    EXPECT_TRUE(c.Extensions().HoldsStreams()) << "just used";
    // With a negative idle time even a stream used a moment ago counts as idle.
    c.DoReleaseIdleCompression(std::chrono::seconds(-1));
    EXPECT_FALSE(c.Extensions().HoldsStreams());
    // The client keeps its own streams, so the connection must resume with the earlier history, or
    // neither side could read the other's next message.
    EXPECT_EQ(c.Feed(client.Frame(1, "echo me")), "") << "the histories carry on";
    EXPECT_EQ(client.Read(c.Written()), "echo meecho me");
}

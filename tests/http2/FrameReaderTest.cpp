// The frame reader: every header, stream-identifier, sequencing and payload check as a table,
// frames split at every octet, the one-frame bound, and what it does after an error.
#include "FrameText.h"

#include <gtest/gtest.h>

using namespace qel;
using namespace qel::test;

namespace {

enum : std::uint8_t { DATA, HEADERS, PRIORITY, RST_STREAM, SETTINGS, PUSH_PROMISE, PING, GOAWAY, WINDOW_UPDATE, CONTINUATION };
constexpr std::uint8_t END_STREAM = 0x1, ACK = 0x1, END_HEADERS = 0x4, PADDED = 0x8, PRIORITY_FLAG = 0x20;

std::vector<std::string> Read(const Bytes& wire, Th2FrameRole role = h2frServerRead, std::uint32_t closed = 0)
{
    TqelHTTP2_FrameReader reader(role);
    reader.SetClosedStream(closed);
    return ReadAllFrames(reader, wire);
}

std::string Error(Th2ErrorCodes code, std::string_view message, std::uint32_t stream = 0,
                  Th2ErrorResponse response = h2errGO_AWAY)
{
    return ErrorText(MakeHTTP2Error(code, message, response, stream));
}

std::string Last(const std::vector<std::string>& seen)
{
    return seen.empty() ? std::string("(nothing)") : seen.back();
}

const Bytes kBlock = FromHex("82 86 84 41 8c f1 e3 c2 e5 f2 3a 6b a0 ab 90 f4 ff"); // C.4.1

} // namespace

TEST(FrameReader, RefusedFramesAnswerWithTheirCodeAndText)
{
    struct Case {
        const char* name;
        Bytes wire;
        std::string error;
        Th2FrameRole role = h2frServerRead;
        std::uint32_t closed = 0;
    } cases[] = {
        {"longer than 16384", WireFrame(DATA, 0, 1, {}, 16385),
         Error(h2erFRAME_SIZE_ERROR, "Frame size greater than MaxFrameSize: 16384")},
        {"PING of 7 octets", WireFrame(PING, 0, 0, Bytes(7)), Error(h2erFRAME_SIZE_ERROR, kH2ErrPingSize)},
        {"PING of 7 octets on a stream", WireFrame(PING, 0, 1, Bytes(7)), Error(h2erFRAME_SIZE_ERROR, kH2ErrPingSize)},
        // Stream identifiers per type.
        {"DATA on stream 0", WireFrame(DATA, 0, 0, {1}), Error(h2erPROTOCOL_ERROR, kH2ErrDataStreamZero)},
        {"HEADERS on stream 0", WireFrame(HEADERS, END_HEADERS, 0, kBlock), Error(h2erPROTOCOL_ERROR, kH2ErrHeadersStreamZero)},
        {"PRIORITY on stream 0", WireFrame(PRIORITY, 0, 0, Bytes(5)), Error(h2erPROTOCOL_ERROR, kH2ErrPriorityStreamZero)},
        {"RST_STREAM on stream 0", WireFrame(RST_STREAM, 0, 0, Bytes(4)), Error(h2erPROTOCOL_ERROR, kH2ErrRSTStreamStreamZero)},
        {"SETTINGS on stream 1", WireFrame(SETTINGS, 0, 1, {}), Error(h2erPROTOCOL_ERROR, kH2ErrSettingsStream)},
        {"PUSH_PROMISE on stream 0", WireFrame(PUSH_PROMISE, END_HEADERS, 0, Bytes(4)),
         Error(h2erPROTOCOL_ERROR, kH2ErrPushPromiseStreamZero)},
        {"PING on stream 1", WireFrame(PING, 0, 1, Bytes(8)), Error(h2erPROTOCOL_ERROR, kH2ErrPingStream)},
        {"GOAWAY on stream 1", WireFrame(GOAWAY, 0, 1, Bytes(8)), Error(h2erPROTOCOL_ERROR, kH2ErrGoAwayStream)},
        {"CONTINUATION on stream 0", WireFrame(CONTINUATION, END_HEADERS, 0, {}),
         Error(h2erPROTOCOL_ERROR, kH2ErrContinuationStreamZero)},
        {"DATA on the closed stream", WireFrame(DATA, 0, 5, {1}), Error(h2erPROTOCOL_ERROR, kH2ErrDataStreamClosed),
         h2frClientRead, 5},
        {"HEADERS on the closed stream", WireFrame(HEADERS, END_HEADERS, 5, kBlock),
         Error(h2erPROTOCOL_ERROR, kH2ErrHeadersStreamClosed), h2frClientRead, 5},
        // Order of streams.
        {"a new HEADERS below the last one",
         Join({WireFrame(HEADERS, END_HEADERS, 3, kBlock), WireFrame(HEADERS, END_HEADERS, 1, kBlock)}),
         Error(h2erPROTOCOL_ERROR, kH2ErrStreamLowerThanLast)},
        {"a client's first stream above 100", WireFrame(DATA, 0, 101, {1}),
         Error(h2erPROTOCOL_ERROR, kH2ErrStreamUnexpected), h2frClientRead},
        // Header-block sequencing.
        {"DATA inside a header block", Join({WireFrame(HEADERS, 0, 1, kBlock), WireFrame(DATA, 0, 1, {1})}),
         Error(h2erPROTOCOL_ERROR, kH2ErrExpectedContinuation)},
        {"HEADERS inside a header block",
         Join({WireFrame(HEADERS, 0, 1, kBlock), WireFrame(HEADERS, END_HEADERS, 3, kBlock)}),
         Error(h2erPROTOCOL_ERROR, kH2ErrExpectedContinuation)},
        {"unknown type inside a header block", Join({WireFrame(HEADERS, 0, 1, kBlock), WireFrame(0x0a, 0, 0, {})}),
         Error(h2erPROTOCOL_ERROR, kH2ErrUnknownInHeaderBlock)},
        {"CONTINUATION of another stream",
         Join({WireFrame(HEADERS, 0, 1, kBlock), WireFrame(CONTINUATION, END_HEADERS, 3, {})}),
         Error(h2erPROTOCOL_ERROR, kH2ErrContinuationOtherStream)},
        {"CONTINUATION after a complete block",
         Join({WireFrame(HEADERS, END_HEADERS, 1, kBlock), WireFrame(CONTINUATION, END_HEADERS, 1, {})}),
         Error(h2erPROTOCOL_ERROR, kH2ErrContinuationWithoutBlock)},
        {"CONTINUATION with nothing before", WireFrame(CONTINUATION, 0, 1, {}),
         Error(h2erPROTOCOL_ERROR, kH2ErrContinuationWithoutBlock)},
        {"CONTINUATION after a block and an unknown frame",
         Join({WireFrame(HEADERS, END_HEADERS, 1, kBlock), WireFrame(0x0b, 0, 1, {1}), WireFrame(CONTINUATION, 0, 1, {})}),
         Error(h2erPROTOCOL_ERROR, kH2ErrContinuationWithoutBlock)},
        // Payloads.
        {"DATA padded beyond its payload", WireFrame(DATA, PADDED, 1, Join({{10}, Bytes(9)})),
         Error(h2erPROTOCOL_ERROR, kH2ErrPadding)},
        {"DATA padded and empty", WireFrame(DATA, PADDED, 1, {}), Error(h2erPROTOCOL_ERROR, kH2ErrPadding)},
        {"HEADERS padding over its priority fields",
         WireFrame(HEADERS, END_HEADERS | PADDED | PRIORITY_FLAG, 1, FromHex("01 00 00 00 03 10")),
         Error(h2erPROTOCOL_ERROR, kH2ErrPadding)},
        {"HEADERS too short for its priority", WireFrame(HEADERS, END_HEADERS | PRIORITY_FLAG, 1, Bytes(4)),
         Error(h2erFRAME_SIZE_ERROR, kH2ErrFrameSize)},
        {"HEADERS depending on itself", WireFrame(HEADERS, END_HEADERS | PRIORITY_FLAG, 1, FromHex("00 00 00 01 0f 82")),
         Error(h2erPROTOCOL_ERROR, kH2ErrSelfDependency)},
        {"PRIORITY of 4 octets", WireFrame(PRIORITY, 0, 3, Bytes(4)), Error(h2erFRAME_SIZE_ERROR, kH2ErrFrameSize, 3)},
        {"RST_STREAM of 3 octets", WireFrame(RST_STREAM, 0, 1, Bytes(3)), Error(h2erFRAME_SIZE_ERROR, kH2ErrFrameSize)},
        {"SETTINGS ACK with a payload", WireFrame(SETTINGS, ACK, 0, Bytes(6)),
         Error(h2erFRAME_SIZE_ERROR, kH2ErrSettingsAckPayload)},
        {"SETTINGS of 5 octets", WireFrame(SETTINGS, 0, 0, Bytes(5)), Error(h2erFRAME_SIZE_ERROR, kH2ErrSettingsLength)},
        {"SETTINGS_ENABLE_PUSH 2", WireFrame(SETTINGS, 0, 0, FromHex("00 02 00 00 00 02")),
         Error(h2erPROTOCOL_ERROR, kH2ErrEnablePush)},
        {"SETTINGS_INITIAL_WINDOW_SIZE 2^31", WireFrame(SETTINGS, 0, 0, FromHex("00 04 80 00 00 00")),
         Error(h2erFLOW_CONTROL_ERROR, kH2ErrInitialWindowSize)},
        {"SETTINGS_MAX_FRAME_SIZE 16383", WireFrame(SETTINGS, 0, 0, FromHex("00 05 00 00 3f ff")),
         Error(h2erFLOW_CONTROL_ERROR, kH2ErrMaxFrameSize)},
        {"SETTINGS_MAX_FRAME_SIZE 2^24", WireFrame(SETTINGS, 0, 0, FromHex("00 05 01 00 00 00")),
         Error(h2erFLOW_CONTROL_ERROR, kH2ErrMaxFrameSize)},
        {"PUSH_PROMISE of 3 octets", WireFrame(PUSH_PROMISE, END_HEADERS, 1, Bytes(3)),
         Error(h2erFRAME_SIZE_ERROR, kH2ErrFrameSize)},
        {"GOAWAY of 7 octets", WireFrame(GOAWAY, 0, 0, Bytes(7)), Error(h2erFRAME_SIZE_ERROR, kH2ErrFrameSize)},
        {"WINDOW_UPDATE empty", WireFrame(WINDOW_UPDATE, 0, 0, {}), Error(h2erFRAME_SIZE_ERROR, kH2ErrWindowUpdateLength)},
        {"WINDOW_UPDATE of 3 octets", WireFrame(WINDOW_UPDATE, 0, 1, Bytes(3)),
         Error(h2erFRAME_SIZE_ERROR, kH2ErrWindowUpdateLength)},
        {"WINDOW_UPDATE of 0", WireFrame(WINDOW_UPDATE, 0, 1, Bytes(4)),
         Error(h2erPROTOCOL_ERROR, kH2ErrWindowUpdateIncrement)},
        {"WINDOW_UPDATE with the top bit", WireFrame(WINDOW_UPDATE, 0, 0, FromHex("80 00 00 01")),
         Error(h2erPROTOCOL_ERROR, kH2ErrWindowUpdateIncrement)},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Last(Read(c.wire, c.role, c.closed)), c.error) << c.name;
}

TEST(FrameReader, AcceptedFramesReadAsTheirFields)
{
    struct Case {
        const char* name;
        Bytes wire;
        std::vector<std::string> frames;
    } cases[] = {
        {"zero-length SETTINGS ACK", WireFrame(SETTINGS, ACK, 0, {}),
         {"SETTINGS stream=0 length=0 ACK table=4096 push=1 streams=2147483647 window=65535 frame=16384 "
          "list=2147483647 connect=0"}},
        {"unknown identifier 0x0101 skipped", WireFrame(SETTINGS, 0, 0, FromHex("01 01 00 00 00 05 00 08 00 00 00 01")),
         {"SETTINGS stream=0 length=12 table=4096 push=1 streams=2147483647 window=65535 frame=16384 "
          "list=2147483647 connect=1"}},
        {"every SETTINGS value", WireFrame(SETTINGS, 0, 0, FromHex("0001 00000000 0002 00000000 0003 00000064 "
                                                                   "0004 00100000 0005 00ffffff 0006 00002000")),
         {"SETTINGS stream=0 length=36 table=0 push=0 streams=100 window=1048576 frame=16777215 list=8192 connect=0"}},
        {"padded DATA whose padding fills it", WireFrame(DATA, PADDED | END_STREAM, 1, Join({{9}, Bytes(9)})),
         {"DATA stream=1 length=10 END_STREAM pad=9 data="}},
        {"reserved bit of the stream ignored", WireFrame(DATA, 0, 0x80000001, {7}), {"DATA stream=1 length=1 data=07"}},
        {"unknown type outside a block skipped", Join({WireFrame(0x0a, 0xff, 0, Bytes(100, 1)), WireFrame(PING, 0, 0, Bytes(8, 2))}),
         {"PING stream=0 length=8 payload=02 02 02 02 02 02 02 02"}},
        {"DATA of an earlier stream between later streams",
         Join({WireFrame(HEADERS, END_HEADERS, 1, kBlock), WireFrame(HEADERS, END_HEADERS | END_STREAM, 3, kBlock),
               WireFrame(DATA, END_STREAM, 1, {5})}),
         {"HEADERS stream=1 length=17 END_HEADERS block=" + Hex(kBlock),
          "HEADERS stream=3 length=17 END_STREAM END_HEADERS block=" + Hex(kBlock),
          "DATA stream=1 length=1 END_STREAM data=05"}},
        {"HEADERS with priority and padding, then CONTINUATION",
         Join({WireFrame(HEADERS, PADDED | PRIORITY_FLAG, 5, FromHex("02 80 00 00 03 ff 82 86 00 00")),
               WireFrame(CONTINUATION, 0, 5, FromHex("84")), WireFrame(CONTINUATION, END_HEADERS, 5, {})}),
         {"HEADERS stream=5 length=10 pad=2 priority=E3/255 block=82 86", "CONTINUATION stream=5 length=1 block=84",
          "CONTINUATION stream=5 length=0 END_HEADERS block="}},
        {"PUSH_PROMISE padded", WireFrame(PUSH_PROMISE, END_HEADERS | PADDED, 1, FromHex("01 00 00 00 02 82 00")),
         {"PUSH_PROMISE stream=1 length=7 END_HEADERS pad=1 promised=2 block=82"}},
        {"GOAWAY with debug data", WireFrame(GOAWAY, 0, 0, Join({FromHex("80 00 00 07 00 00 00 0b"), ToBytes("calm")})),
         {"GOAWAY stream=0 length=12 last=7 code=11 debug=calm"}},
        {"PRIORITY depending on itself is a stream error, then reading goes on",
         Join({WireFrame(PRIORITY, 0, 3, FromHex("00 00 00 03 10")), WireFrame(WINDOW_UPDATE, 0, 0, FromHex("00 00 ff ff"))}),
         {Error(h2erPROTOCOL_ERROR, kH2ErrSelfDependency, 3, h2errRST_STREAM),
          "WINDOW_UPDATE stream=0 length=4 increment=65535"}},
        {"WINDOW_UPDATE of 8 octets reads the first 4", WireFrame(WINDOW_UPDATE, 0, 1, FromHex("00 00 00 10 ff ff ff ff")),
         {"WINDOW_UPDATE stream=1 length=8 increment=16"}},
        {"RST_STREAM", WireFrame(RST_STREAM, 0xff, 1, FromHex("00 00 00 08")), {"RST_STREAM stream=1 length=4 code=8"}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Read(c.wire), c.frames) << c.name;
}

// The same frames whatever the chunking: every single cut, pairs of cuts, and one octet at a time.
TEST(FrameReader, FramesSplitAtEveryOctetReadTheSame)
{
    const Bytes wire = Join({
        WireFrame(SETTINGS, 0, 0, FromHex("00 04 00 10 00 00")),
        WireFrame(SETTINGS, ACK, 0, {}),
        WireFrame(0x0c, 0, 0, Bytes(20, 0xee)),
        WireFrame(HEADERS, PRIORITY_FLAG, 1, Join({FromHex("00 00 00 00 0f"), kBlock})),
        WireFrame(CONTINUATION, END_HEADERS, 1, FromHex("82")),
        WireFrame(PRIORITY, 0, 3, FromHex("00 00 00 03 10")), // a stream error; reading goes on
        WireFrame(DATA, PADDED, 1, Join({{3}, ToBytes("body"), Bytes(3)})),
        WireFrame(DATA, END_STREAM, 1, {}),
        WireFrame(PING, 0, 0, FromHex("01 02 03 04 05 06 07 08")),
        WireFrame(WINDOW_UPDATE, 0, 1, FromHex("00 01 00 00")),
        WireFrame(RST_STREAM, 0, 1, FromHex("00 00 00 08")),
        WireFrame(GOAWAY, 0, 0, FromHex("00 00 00 01 00 00 00 00")),
        WireFrame(DATA, 0, 0, {1}), // ends the reader
    });
    TqelHTTP2_FrameReader whole;
    const auto expected = ReadAllFrames(whole, wire);
    ASSERT_EQ(expected.size(), 12u);
    EXPECT_EQ(expected.back(), Error(h2erPROTOCOL_ERROR, kH2ErrDataStreamZero));
    for (std::size_t cut = 0; cut <= wire.size(); ++cut) {
        for (std::size_t second = cut; second <= wire.size(); second += 7) {
            TqelHTTP2_FrameReader reader;
            ASSERT_EQ(ReadAllFrames(reader, wire, {cut, second}), expected) << cut << " " << second;
        }
    }
    std::vector<std::size_t> everyOctet;
    for (std::size_t i = 1; i < wire.size(); ++i)
        everyOctet.push_back(i);
    TqelHTTP2_FrameReader reader;
    EXPECT_EQ(ReadAllFrames(reader, wire, everyOctet), expected);
}

TEST(FrameReader, AnOversizedFrameIsRefusedBeforeItsPayload)
{
    TqelHTTP2_FrameReader reader;
    const Bytes wire = WireFrame(DATA, 0, 1, Bytes(16385, 1));
    TqelHTTP2ReadResult r;
    EXPECT_EQ(reader.Put(wire, r), kH2FrameHeaderSize);
    EXPECT_EQ(r.Event, h2rdError);
    EXPECT_TRUE(reader.Failed());
    // Failed for good: nothing more is taken and the same error comes back.
    TqelHTTP2ReadResult again;
    EXPECT_EQ(reader.Put(WireFrame(PING, 0, 0, Bytes(8)), again), 0u);
    EXPECT_EQ(again.Event, h2rdError);
    EXPECT_EQ(again.Error, r.Error);
}

TEST(FrameReader, HoldsOneFrameAtMostAndTracksItsState)
{
    TqelHTTP2_FrameReader reader;
    const Bytes largest = WireFrame(DATA, END_STREAM, 1, Bytes(kH2MaxFrameSize, 0x61));
    const Bytes unknown = WireFrame(0x20, 0, 1, Bytes(kH2MaxFrameSize, 0x61));
    TqelHTTP2ReadResult r;
    EXPECT_EQ(reader.ReadState(), h2rsHeader);
    EXPECT_EQ(reader.Put(std::span(largest).first(4), r), 4u);
    EXPECT_EQ(reader.ReadState(), h2rsHeaderWait);
    EXPECT_EQ(reader.Put(std::span(largest).subspan(4, 100), r), 100u);
    EXPECT_EQ(reader.ReadState(), h2rsPayloadWait);
    // Given three frames at once it takes only the first.
    const Bytes rest = Join({Bytes(largest.begin() + 104, largest.end()), largest, largest});
    EXPECT_EQ(reader.Put(rest, r), largest.size() - 104);
    EXPECT_EQ(r.Event, h2rdFrame);
    EXPECT_EQ(std::get<TqelHTTP2_Frame_Data>(r.Frame).Data.size(), kH2MaxFrameSize);
    EXPECT_EQ(reader.ReadState(), h2rsHeader);
    // An unknown frame is skipped without being kept.
    for (std::size_t i = 0; i + 1 < unknown.size(); i += 1000) {
        reader.Put(std::span(unknown).subspan(i, std::min<std::size_t>(1000, unknown.size() - 1 - i)), r);
        EXPECT_LE(reader.BufferedSize(), kH2FrameHeaderSize);
    }
}

TEST(FrameReader, HeaderBlockStateFollowsTheFrames)
{
    TqelHTTP2_FrameReader reader;
    TqelHTTP2ReadResult r;
    reader.Put(WireFrame(HEADERS, 0, 7, kBlock), r);
    EXPECT_TRUE(reader.HeaderBlockOpen());
    EXPECT_EQ(reader.LastFrame().FrameType, h2ftHEADERS);
    EXPECT_EQ(reader.LastStreamIdentifierRecv(), 7u);
    reader.Put(WireFrame(CONTINUATION, END_HEADERS, 7, {}), r);
    EXPECT_FALSE(reader.HeaderBlockOpen());
    EXPECT_TRUE(reader.LastFrame().EndHeaders);
    EXPECT_EQ(reader.LastFrame().FrameType, h2ftCONTINUATION);
}

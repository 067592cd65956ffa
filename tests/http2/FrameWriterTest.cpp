// The frame writers: exact octets of the fixed frames, every type read back the same, DATA
// within flow-control windows, header blocks that continue in CONTINUATION frames, and a
// response through encoder, writer, reader, decoder and the header checks.
#include "FrameText.h"

#include "platform/core/Stream.h"

#include <gtest/gtest.h>

using namespace qel;
using namespace qel::test;

namespace {

// Starts from an empty buffer, so the size of the result is the size of what this one frame
// produced, including any continuation frames.
Bytes Written(const TqelHTTP2AnyFrame& frame)
{
    Bytes out;
    WriteFrame(frame, out);
    return out;
}

// Frame headers of a written run: "type length flags stream" per frame.
std::vector<std::string> Headers(const Bytes& wire)
{
    std::vector<std::string> out;
    // Steps from header to header by the declared length, without looking at payloads. Fewer
    // octets than a header at the end are ignored. Values are decimal, so flags 0x29 appear as 41.
    for (std::size_t at = 0; at + kH2FrameHeaderSize <= wire.size();) {
        const auto h = ReadFrameHeader(std::span<const std::uint8_t, kH2FrameHeaderSize>(wire.data() + at, kH2FrameHeaderSize));
        out.push_back(std::to_string(h.TypeCode) + " " + std::to_string(h.Length) + " " + std::to_string(h.Flags) + " " +
                      std::to_string(h.StreamIdentifier));
        at += kH2FrameHeaderSize + h.Length;
    }
    return out;
}

TqelHTTP2_Frame_Data DataFrame(std::size_t size, bool endStream, std::uint32_t stream = 1)
{
    TqelHTTP2_Frame_Data f;
    f.StreamIdentifier = stream;
    f.EndStream = endStream;
    f.Data.resize(size);
    // The octets count 0 to 255 and start again, so a lost, repeated or swapped octet shows when
    // bodies are compared.
    for (std::size_t i = 0; i < size; ++i)
        f.Data[i] = static_cast<std::uint8_t>(i);
    return f;
}

} // namespace

TEST(FrameWriter, FixedFramesAreWrittenOctetForOctet)
{
    TqelHTTP2_Frame_Ping ping;
    ping.ACK = true;
    ping.PayLoad = {1, 2, 3, 4, 5, 6, 7, 8};
    TqelHTTP2_Frame_Settings ack;
    ack.ACK = true;
    // LastStreamid is not set, so the expected octets also pin its default of 0.
    TqelHTTP2_Frame_GoAway goAway;
    goAway.ErrorCode = h2erFRAME_SIZE_ERROR;
    TqelHTTP2_Frame_RSTStream reset;
    reset.StreamIdentifier = 3;
    reset.ErrorCode = h2erFLOW_CONTROL_ERROR;
    TqelHTTP2_Frame_WindowUpdate update;
    update.WindowSizeIncrement = 65535;
    // Each of the seven settings takes six octets, two for the identifier and four for the value,
    // which gives the length 7 * 6 = 42, or 0x2a. A setting left at its default is not written, as
    // the empty SETTINGS case shows, so each one needs a changed value to appear.
    TqelHTTP2_Frame_Settings all;
    all.HeaderTableSize = 0;
    all.EnablePush = false;
    all.MaxConcurrentStreams = 100;
    all.InitialWindowSize = 1048576;
    all.MaxFrameSize = 16385;
    all.MaxHeaderListSize = 65536;
    all.EnableConnectProtocol = true;
    struct Case {
        const char* name;
        TqelHTTP2AnyFrame frame;
        const char* hex;
    } cases[] = {
        {"SETTINGS with every default: empty", TqelHTTP2_Frame_Settings{}, "00 00 00 04 00 00 00 00 00"},
        {"SETTINGS ACK", ack, "00 00 00 04 01 00 00 00 00"},
        {"SETTINGS with every value changed, in identifier order", all,
         "00 00 2a 04 00 00 00 00 00 "
         "00 01 00 00 00 00 00 02 00 00 00 00 00 03 00 00 00 64 00 04 00 10 00 00 "
         "00 05 00 00 40 01 00 06 00 01 00 00 00 08 00 00 00 01"},
        {"PING ACK", ping, "00 00 08 06 01 00 00 00 00 01 02 03 04 05 06 07 08"},
        {"GOAWAY FRAME_SIZE_ERROR, last stream 0", goAway, "00 00 08 07 00 00 00 00 00 00 00 00 00 00 00 00 06"},
        {"RST_STREAM FLOW_CONTROL_ERROR", reset, "00 00 04 03 00 00 00 00 03 00 00 00 03"},
        {"WINDOW_UPDATE 65535 on the connection", update, "00 00 04 08 00 00 00 00 00 00 00 ff ff"},
    };
    // Both sides pass through Hex, so the spacing in the table does not affect the comparison.
    for (const auto& c : cases)
        EXPECT_EQ(Hex(Written(c.frame)), Hex(FromHex(c.hex))) << c.name;
}

// Each record written and read again comes back equal, its length being what was written.
TEST(FrameWriter, EveryTypeReadsBackTheSame)
{
    // 300 is 0x012c, so the length needs more than its lowest octet.
    TqelHTTP2_Frame_Data data = DataFrame(300, true, 9);
    // The payload is one pad-length octet, 20 of data and 17 of padding, so the frame length is 38
    // although Data holds 20.
    TqelHTTP2_Frame_Data padded = DataFrame(20, false, 9);
    padded.Padded = true;
    padded.PadLength = 17;
    TqelHTTP2_Frame_Headers headers;
    headers.StreamIdentifier = 11;
    // With both optional parts the payload is 1 pad-length octet, 5 for priority, 3 of block and 4
    // of padding: 13 octets. The reader has to take the parts off in that order to find the block.
    headers.EndStream = headers.EndHeaders = headers.Padded = headers.Priority = headers.Exclusive = true;
    headers.PadLength = 4;
    headers.StreamDependency = 7;
    headers.Weight = 200;
    headers.HeaderBlockFragment = FromHex("82 86 84");
    // EndHeaders is not set, so the reader is left inside a header block. That is why this record
    // stays out of the loop below and is read together with the CONTINUATION.
    TqelHTTP2_Frame_Headers open;
    open.StreamIdentifier = 13;
    open.HeaderBlockFragment = FromHex("82");
    TqelHTTP2_Frame_Priority priority;
    priority.StreamIdentifier = 5;
    // The largest 31-bit identifier. The bit above it carries the exclusive flag on the wire, so
    // this value would show the two running into each other.
    priority.StreamDependency = 0x7fffffff;
    priority.Weight = 1;
    TqelHTTP2_Frame_RSTStream reset;
    reset.StreamIdentifier = 5;
    // Not a code that HTTP/2 defines; it must come through unchanged.
    reset.ErrorCode = 0xdeadbeef;
    TqelHTTP2_Frame_Settings settings;
    settings.InitialWindowSize = 0;
    settings.MaxHeaderListSize = 0xffffffff;
    TqelHTTP2_Frame_PushPromise promise;
    promise.StreamIdentifier = 1;
    promise.EndHeaders = promise.Padded = true;
    // The most padding that one length octet can express. The payload is 1 + 4 + 3 + 255 = 263
    // octets.
    promise.PadLength = 255;
    promise.PromisedStreamid = 2;
    promise.HeaderBlockFragment = FromHex("82 87 85");
    TqelHTTP2_Frame_Ping ping;
    ping.PayLoad = {8, 7, 6, 5, 4, 3, 2, 1};
    TqelHTTP2_Frame_GoAway goAway;
    goAway.LastStreamid = 0x7fffffff;
    goAway.ErrorCode = 0xff;
    // The explicit length of 5 keeps the zero octet and the 0xff after it; without it the string
    // would end at "why".
    goAway.AdditionalDebugData = std::string("why\0\xff", 5);
    TqelHTTP2_Frame_WindowUpdate update;
    update.StreamIdentifier = 3;
    update.WindowSizeIncrement = 0x7fffffff;

    // A CONTINUATION is read only inside a block: the HEADERS that opens it goes first.
    TqelHTTP2_Frame_Continuation continuation;
    continuation.StreamIdentifier = 13;
    continuation.EndHeaders = true;
    continuation.PayLoad = FromHex("84 87");

    for (const TqelHTTP2AnyFrame& frame : std::initializer_list<TqelHTTP2AnyFrame>{
             data, padded, headers, priority, reset, settings, promise, ping, goAway, update}) {
        const Bytes wire = Written(frame);
        // A new reader for each record, so no frame depends on what came before it.
        TqelHTTP2_FrameReader reader;
        TqelHTTP2ReadResult r;
        ASSERT_EQ(reader.Put(wire, r), wire.size()) << FrameText(frame);
        ASSERT_EQ(r.Event, h2rdFrame) << FrameText(frame) << ": " << r.Error.Message;
        TqelHTTP2AnyFrame expected = frame;
        // The records were built without a length, while the reader fills it in. It counts the
        // payload only, so the nine header octets come off: a PING of 17 octets has length 8.
        std::visit([&](TqelHTTP2_Frame_Base& b) { b.FrameLength = static_cast<std::uint32_t>(wire.size() - 9); }, expected);
        // The text comes first because its difference is readable. The comparison of whole records
        // below also covers fields the text leaves out, such as a stream dependency without the
        // priority flag.
        EXPECT_EQ(FrameText(r.Frame), FrameText(expected));
        EXPECT_TRUE(r.Frame == expected) << FrameText(expected);
    }
    const Bytes wire = Join({Written(open), Written(continuation)});
    TqelHTTP2_FrameReader reader;
    const auto frames = ReadAllFrames(reader, wire);
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[1], "CONTINUATION stream=13 length=2 END_HEADERS block=84 87");
}

TEST(FrameWriter, GenericWriterCutsAtTheLimitAndContinues)
{
    const TqelHTTP2_Frame_Data body = DataFrame(40000, true);
    Bytes out;
    std::size_t offset = 0;
    // The limit of 20000 is spent as 16384 + 3616, and the return value is what is left of the
    // 40000. Both frames have flags 0, because END_STREAM must wait for the frame that finishes
    // the body.
    EXPECT_EQ(WriteFrames(out, h2ftDATA, kH2FlagEndStream, 0, 1, body.Data, offset, 20000), 20000u);
    EXPECT_EQ(Headers(out), (std::vector<std::string>{"0 16384 0 1", "0 3616 0 1"}));
    out.clear();
    // The offset was moved by the first call, so this one resumes at 20000. The limit now exceeds
    // the rest, so the last frame carries END_STREAM and nothing is left.
    EXPECT_EQ(WriteFrames(out, h2ftDATA, kH2FlagEndStream, 0, 1, body.Data, offset, 65535), 0u);
    EXPECT_EQ(Headers(out), (std::vector<std::string>{"0 16384 0 1", "0 3616 1 1"}));
    // Without a limit: exactly one frame.
    out.clear();
    // Back to the start of the body. A limit of 0 here means no limit, unlike a window of 0 in
    // WriteDataFrames, which lets no data out.
    offset = 0;
    EXPECT_EQ(WriteFrames(out, h2ftDATA, kH2FlagEndStream, 0, 1, body.Data, offset, 0), 40000u - 16384u);
    EXPECT_EQ(Headers(out), (std::vector<std::string>{"0 16384 0 1"}));
}

TEST(FrameWriter, DataFramesStayWithinTheWindow)
{
    struct Case {
        const char* name;
        std::size_t size;
        bool padded;
        // Padding costs its length octet even when this is 0: 5 octets of data make a frame of 6.
        std::uint8_t padLength;
        // Signed, because a lowered initial window size can take a stream's window below zero in
        // HTTP/2.
        std::int64_t window;
        std::vector<std::string> frames;
        // Octets still to be sent, padding included. With 100 octets of data, 10 of padding and a
        // window of 100, the data goes out unpadded and without END_STREAM, and 10 + 1 remain for
        // a later call.
        std::size_t left;
    } cases[] = {
        {"100000 octets, default window", 100000, false, 0, 65535,
         {"0 16384 0 1", "0 16384 0 1", "0 16384 0 1", "0 16383 0 1"}, 100000 - 65535},
        {"all of it", 40000, false, 0, 1 << 20, {"0 16384 0 1", "0 16384 0 1", "0 7232 1 1"}, 0},
        {"no window", 10, false, 0, 0, {}, 10},
        {"negative window", 10, false, 0, -5, {}, 10},
        {"empty body needs no window", 0, false, 0, 0, {"0 0 1 1"}, 0},
        {"padding on the last frame", 20000, true, 10, 1 << 20, {"0 16384 0 1", "0 3627 9 1"}, 0},
        {"padding waits for its window", 100, true, 10, 100, {"0 100 0 1"}, 11},
        {"padded and small", 5, true, 0, 100, {"0 6 9 1"}, 0},
    };
    for (const auto& c : cases) {
        TqelHTTP2_Frame_Data frame = DataFrame(c.size, true);
        frame.Padded = c.padded;
        frame.PadLength = c.padLength;
        Bytes out;
        std::size_t offset = 0;
        // The window bounds the total of one call, and the frame size bounds each frame: 65535
        // splits into three times 16384 and then 16383. Padding goes only on the last frame, where
        // 20000 - 16384 + 1 + 10 = 3627, with flags 9 for END_STREAM and PADDED.
        EXPECT_EQ(WriteDataFrames(frame, offset, c.window, out), c.left) << c.name;
        EXPECT_EQ(Headers(out), c.frames) << c.name;
    }
}

// What the writer sends in several windows reads back as the body it was given.
TEST(FrameWriter, DataInManyWindowsReadsBackWhole)
{
    TqelHTTP2_Frame_Data frame = DataFrame(70000, true);
    frame.Padded = true;
    frame.PadLength = 200;
    Bytes wire;
    std::size_t offset = 0;
    int calls = 0;
    // Each call gets a new window of 7000 and continues from the shared offset, appending to the
    // same wire. The data and 201 octets of padding need at least eleven calls; the bound of 100
    // ends the test if the writer stops making progress.
    while (WriteDataFrames(frame, offset, 7000, wire) > 0)
        ASSERT_LT(++calls, 100);
    TqelHTTP2_FrameReader reader;
    std::span<const std::uint8_t> rest(wire);
    Bytes body;
    bool ended = false;
    while (!rest.empty()) {
        TqelHTTP2ReadResult r;
        // Put stops after one completed frame even when more follows, so each pass must yield a
        // frame and the rest is offered again.
        rest = rest.subspan(reader.Put(rest, r));
        ASSERT_EQ(r.Event, h2rdFrame) << r.Error.Message;
        const auto& data = std::get<TqelHTTP2_Frame_Data>(r.Frame);
        // The frame length includes the padding, which also counts against the window in HTTP/2.
        ASSERT_LE(data.FrameLength, 7000u);
        // Tested before the flag is updated, so a frame that follows END_STREAM fails here.
        ASSERT_FALSE(ended);
        body.insert(body.end(), data.Data.begin(), data.Data.end());
        ended = data.EndStream;
    }
    EXPECT_TRUE(ended);
    EXPECT_EQ(body, frame.Data);
}

TEST(FrameWriter, LongHeaderBlocksContinueInContinuationFrames)
{
    struct Case {
        const char* name;
        // Octets of header block alone. Padding and priority take room in the first frame: 1 + 5 +
        // 10 = 16 octets, so a block of 16384 leaves 16 for a CONTINUATION.
        std::size_t blockSize;
        bool padded, priority;
        std::vector<std::string> frames;
    } cases[] = {
        {"fits one frame", 16384, false, false, {"1 16384 5 3"}},
        {"one octet more", 16385, false, false, {"1 16384 1 3", "9 1 4 3"}},
        {"three frames", 40000, false, false, {"1 16384 1 3", "9 16384 0 3", "9 7232 4 3"}},
        {"padding and priority on the first frame", 16384, true, true, {"1 16384 41 3", "9 16 4 3"}},
    };
    // END_STREAM (1) stays on the HEADERS frame while END_HEADERS (4) moves to the last frame, so
    // 5 splits into 1 and 4. The 41 is END_STREAM, PADDED (8) and PRIORITY (32), which are not
    // repeated on the continuation.
    for (const auto& c : cases) {
        TqelHTTP2_Frame_Headers frame;
        frame.StreamIdentifier = 3;
        frame.EndStream = frame.EndHeaders = true;
        frame.Padded = c.padded;
        frame.PadLength = c.padded ? 10 : 0;
        frame.Priority = c.priority;
        // The octets are never decoded in this test, so only their number matters to the framing.
        frame.HeaderBlockFragment = Bytes(c.blockSize, 0x82);
        Bytes wire;
        WriteFrame(frame, wire);
        EXPECT_EQ(Headers(wire), c.frames) << c.name;
        // Read back, the fragments join into the block.
        TqelHTTP2_FrameReader reader;
        std::span<const std::uint8_t> rest(wire);
        Bytes block;
        while (!rest.empty()) {
            TqelHTTP2ReadResult r;
            rest = rest.subspan(reader.Put(rest, r));
            ASSERT_EQ(r.Event, h2rdFrame) << c.name << ": " << r.Error.Message;
            if (auto* h = std::get_if<TqelHTTP2_Frame_Headers>(&r.Frame))
                block.insert(block.end(), h->HeaderBlockFragment.begin(), h->HeaderBlockFragment.end());
            else
                block.insert(block.end(), std::get<TqelHTTP2_Frame_Continuation>(r.Frame).PayLoad.begin(),
                             std::get<TqelHTTP2_Frame_Continuation>(r.Frame).PayLoad.end());
        }
        EXPECT_EQ(block, frame.HeaderBlockFragment) << c.name;
        // The END_HEADERS of the last frame must have closed the block. A reader still inside it
        // would accept nothing but another CONTINUATION.
        EXPECT_FALSE(reader.HeaderBlockOpen()) << c.name;
    }
}

TEST(FrameWriter, PushPromiseContinuesLikeHeaders)
{
    TqelHTTP2_Frame_PushPromise frame;
    frame.StreamIdentifier = 1;
    frame.EndHeaders = true;
    frame.PromisedStreamid = 2;
    // The promised stream identifier takes 4 octets of the first frame, which leaves 16380 for the
    // block and 20000 - 16380 = 3620 for the CONTINUATION.
    frame.HeaderBlockFragment = Bytes(20000, 0x82);
    Bytes wire;
    WriteFrame(frame, wire);
    EXPECT_EQ(Headers(wire), (std::vector<std::string>{"5 16384 0 1", "9 3620 4 1"}));
}

TEST(FrameWriter, GoAwayDebugDataIsCutToOneFrame)
{
    TqelHTTP2_Frame_GoAway frame;
    // The last stream and the error code take 8 octets, so 16376 of these fit and the rest is
    // dropped. GOAWAY has no continuation frame that could carry it.
    frame.AdditionalDebugData = std::string(20000, 'd');
    Bytes wire;
    WriteFrame(frame, wire);
    EXPECT_EQ(Headers(wire), (std::vector<std::string>{"7 16384 0 0"}));
}

// A response as the writing side sends it, read and checked as a client reads it.
TEST(FrameWriter, EncodedResponseReadsBackThroughDecoderAndChecks)
{
    // The mixed-case name and the empty last line are deliberate input: the list read back has the
    // name in lower case and no entry for the empty line.
    const std::vector<std::string> lines = {":status: 200", "server: qelWebSockets 4.5.3",
                                            "Content-Type: text/html; charset=\"UTF-8\"", "content-length: 40000", ""};
    // These outlive the rounds because HPACK tables carry over from block to block. The second
    // round can refer to entries added by the first, and decodes only if both tables stayed in
    // step.
    TqelHTTP2_HPACK encoder, decoder;
    TqelHTTP2_FrameReader reader(h2frClientRead);
    for (int round = 0; round < 2; ++round) {
        TqelHTTP2_Frame_Headers frame;
        frame.StreamIdentifier = 1;
        frame.EndHeaders = true;
        frame.Headers = HeaderEntriesFromLines(lines);
        // Has to come before WriteFrame, which sends the encoded block and not the list in
        // Headers.
        EncodeHeaders(encoder, frame);
        Bytes wire;
        WriteFrame(frame, wire);
        TqelHTTP2ReadResult r;
        ASSERT_EQ(reader.Put(wire, r), wire.size());
        ASSERT_EQ(r.Event, h2rdFrame);
        auto& read = std::get<TqelHTTP2_Frame_Headers>(r.Frame);
        // The reader delivers the block still encoded. Decoding puts the fields into the record's
        // own Headers, which the checks and accessors below depend on.
        ASSERT_EQ(decoder.Decode(read.HeaderBlockFragment, read.Headers).Status, hpdsOK);
        EXPECT_FALSE(CheckHeaderList(read.Headers, h2frClientRead).has_value());
        EXPECT_EQ(read.Status(), 200);
        EXPECT_EQ(read.ContentType(), "text/html; charset=\"UTF-8\"");
        EXPECT_EQ(read.Charset(), "UTF-8");
        EXPECT_EQ(read.ContentLength(), 40000);
        EXPECT_EQ(HeaderLines(read.Headers),
                  (std::vector<std::string>{":status=200", "server=qelWebSockets 4.5.3",
                                            "content-type=text/html; charset=\"UTF-8\"", "content-length=40000"}));
    }
}

TEST(FrameWriter, DataTakesAStreamWhole)
{
    platform::core::MemoryStream stream(Bytes{1, 2, 3});
    // The position is moved off the start to show that SetStream takes the stream from its
    // beginning, not from where it stands.
    stream.Seek(2);
    TqelHTTP2_Frame_Data frame;
    frame.SetStream(&stream);
    EXPECT_EQ(frame.Data, (Bytes{1, 2, 3}));
    EXPECT_TRUE(frame.EndStream);
    // Cleared first, since the call above set it. Staying false then shows that a null stream
    // empties the data without marking the end.
    frame.EndStream = false;
    frame.SetStream(nullptr);
    EXPECT_TRUE(frame.Data.empty());
    EXPECT_FALSE(frame.EndStream);
}

TEST(FrameWriter, StreamIdentifiersCountByRole)
{
    // Each counter steps by two from its own start, one through odd numbers and the other through
    // even ones, so their identifiers never meet.
    TqelHTTP2_StreamIdentifierCounter writes(h2frServerWrite), reads(h2frServerRead);
    EXPECT_EQ(writes.GetNewIdentifier(), 1u);
    EXPECT_EQ(writes.GetNewIdentifier(), 3u);
    EXPECT_EQ(reads.GetNewIdentifier(), 2u);
    EXPECT_EQ(reads.GetNewIdentifier(), 4u);
}

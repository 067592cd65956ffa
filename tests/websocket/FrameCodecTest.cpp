// The frame codec on its own: RFC 6455 sample frames, length forms, reader states fed in every
// split, fragmentation modes and the size limit.
#include "qelWebSocket_Frame.h"
#include "ChunkedRead.h"
#include "FrameTestSupport.h"

#include <gtest/gtest.h>

using namespace qel;
using namespace qel::test;

namespace {

// The masking key of the RFC's samples; the hex strings below spell it out as 37 fa 21 3d.
const TqelWSMaskKey kSampleKey = {0x37, 0xfa, 0x21, 0x3d};

// Turns a result into one line of text, so that a test can compare a whole run of the reader with
// a list of strings.
std::string Describe(const TqelWSReadResult& r)
{
    // Indexed by the reader's own opcode values, which follow on from one another, unlike those on
    // the wire, where close is 8. The names must stay in the order of the enumerators.
    static const char* ops[] = {"continuation", "text", "binary", "close", "ping", "pong", "none"};
    switch (r.Event) {
    case rdNone: return "none";
    case rdError: return "error " + std::to_string(r.ReplyCode) + " " + std::string(r.Error);
    case rdFragment:
        // "more" means that further fragments follow. "+message" marks a last fragment that
        // completes the message as well; the text after it is then the whole message, not the last
        // piece.
        return std::string("fragment ") + ops[r.OpCode] + (r.Continuation ? " more " : " last ") +
               (r.ThenMessage ? "+message " : "") + ToText(*r.Payload);
    case rdMessage: {
        std::string s = std::string("message ") + ops[r.OpCode];
        // A close shows the code the reader found. The payload printed after it still begins with
        // the two bytes of that code.
        if (r.OpCode == opClose)
            s += " " + std::to_string(r.ReceivedCloseCode);
        return s + " " + ToText(*r.Payload);
    }
    }
    // Stands after the switch instead of in a default case, so a compiler can still warn about an
    // event that has no case.
    return "?";
}

// Feeds the chunks in order and describes every completed item; stops at an error.
std::vector<std::string> Read(TqelWSFrameReader& reader, const Bytes& wire, const std::vector<std::size_t>& cuts = {})
{
    return qel::test::ReadInChunks<TqelWSReadResult>(reader, wire, cuts, rdNone, rdError,
                                             [](const TqelWSReadResult& r) { return Describe(r); });
}

// Uses a new reader for each call, so no state is carried from one input to the next.
std::vector<std::string> Read(const TqelWSReaderSettings& settings, const Bytes& wire)
{
    TqelWSFrameReader reader(settings);
    return Read(reader, wire);
}

TqelWSReaderSettings ClientRole()
{
    // A server sends its frames unmasked, so a reader on the client's side must not insist on a
    // mask.
    TqelWSReaderSettings s;
    s.MustBeMasked = false;
    return s;
}

// The letters a to z over and over: byte 0 and byte 26 are both 'a'. A lost or shifted byte
// changes the text, which a run of equal bytes would hide.
Bytes Filled(std::size_t n)
{
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i)
        b[i] = static_cast<std::uint8_t>('a' + i % 26);
    return b;
}

} // namespace

// ---- RFC 6455 section 5.7 examples ----------------------------------------------------------

TEST(FrameCodec, Rfc6455SampleFramesAreWrittenByteForByte)
{
    const Bytes hello = ToBytes("Hello");
    struct Case {
        const char* name;
        Bytes payload;
        // After the opcode come "more fragments follow", which clears FIN, then RSV1, then the
        // masking key, where null means unmasked.
        TqelWSFrameHead head;
        std::string header; // the frame's bytes before the payload
        bool maskedPayload;
    } cases[] = {
        {"unmasked text", hello, {opText, false, false, nullptr}, "81 05", false},
        {"masked text", hello, {opText, false, false, &kSampleKey}, "81 85 37 fa 21 3d", true},
        {"first fragment", ToBytes("Hel"), {opText, true, false, nullptr}, "01 03", false},
        {"last fragment", ToBytes("lo"), {opContinuation, false, false, nullptr}, "80 02", false},
        {"unmasked ping", hello, {opPing, false, false, nullptr}, "89 05", false},
        {"masked pong", hello, {opPong, false, false, &kSampleKey}, "8a 85 37 fa 21 3d", true},
        {"256 bytes binary", Filled(256), {opBinary, false, false, nullptr}, "82 7e 01 00", false},
        {"64 KiB binary", Filled(65536), {opBinary, false, false, nullptr}, "82 7f 00 00 00 00 00 01 00 00", false},
    };
    for (const auto& t : cases) {
        const Bytes frame = BuildFrame(t.payload, t.head);
        const Bytes header = FromHex(t.header);
        // The size is asserted first because the comparisons below step header.size() bytes into
        // the frame.
        ASSERT_EQ(frame.size(), header.size() + t.payload.size()) << t.name;
        EXPECT_EQ(Hex(Bytes(frame.begin(), frame.begin() + static_cast<std::ptrdiff_t>(header.size()))), t.header)
            << t.name;
        // Masked payloads differ from the plain text, so they are left to the two comparisons of
        // whole frames after the loop.
        if (!t.maskedPayload) {
            EXPECT_TRUE(std::equal(t.payload.begin(), t.payload.end(), frame.begin() + header.size())) << t.name;
        }
    }
    // The masked "Hello" as section 5.7 prints it.
    EXPECT_EQ(Hex(BuildFrame(hello, {opText, false, false, &kSampleKey})), "81 85 37 fa 21 3d 7f 9f 4d 51 58");
    // Only the first byte differs from the text frame. The payload is masked byte by byte with the
    // key: 'H' is 48, and 48 xor 37 gives 7f; the fifth byte, 'o', starts the key again, and 6f
    // xor 37 gives 58.
    EXPECT_EQ(Hex(BuildFrame(hello, {opPong, false, false, &kSampleKey})), "8a 85 37 fa 21 3d 7f 9f 4d 51 58");
}

TEST(FrameCodec, Rfc6455SampleFramesAreRead)
{
    const Bytes big = Filled(65536);
    // The same "Hello" frame without a mask is a message for a client and an error for a server,
    // so each case has to name its role. The two fragments come out as one message, since the
    // default is to gather them.
    struct Case {
        const char* name;
        bool serverRole;
        Bytes wire;
        std::vector<std::string> expected;
    } cases[] = {
        {"masked text, server", true, FromHex("81 85 37 fa 21 3d 7f 9f 4d 51 58"), {"message text Hello"}},
        {"unmasked text, client", false, FromHex("81 05 48 65 6c 6c 6f"), {"message text Hello"}},
        {"fragmented text, client", false, FromHex("01 03 48 65 6c 80 02 6c 6f"), {"message text Hello"}},
        {"unmasked ping, client", false, FromHex("89 05 48 65 6c 6c 6f"), {"message ping Hello"}},
        {"masked pong, server", true, FromHex("8a 85 37 fa 21 3d 7f 9f 4d 51 58"), {"message pong Hello"}},
        {"256 bytes binary, client", false, Join({FromHex("82 7e 01 00"), Filled(256)}),
         {"message binary " + ToText(Filled(256))}},
        {"64 KiB binary, client", false, Join({FromHex("82 7f 00 00 00 00 00 01 00 00"), big}),
         {"message binary " + ToText(big)}},
        {"unmasked text, server", true, FromHex("81 05 48 65 6c 6c 6f"), {"error 1002 Message is not masked"}},
    };
    for (const auto& t : cases) {
        TqelWSReaderSettings s;
        s.MustBeMasked = t.serverRole;
        EXPECT_EQ(Read(s, t.wire), t.expected) << t.name;
    }
}

// Up to 125 the size fits in the second byte. From 126 on that byte is 7e and two more follow;
// from 65536 on it is 7f and eight follow. 70000 is 0x11170, which gives the last bytes 01 11 70.
TEST(FrameCodec, LengthFormIsTheShortestThatHoldsTheSize)
{
    struct Case {
        std::size_t size;
        std::string header;
    } cases[] = {
        {0, "82 00"},
        {125, "82 7d"},
        {126, "82 7e 00 7e"},
        {65535, "82 7e ff ff"},
        {65536, "82 7f 00 00 00 00 00 01 00 00"},
        {70000, "82 7f 00 00 00 00 00 01 11 70"},
    };
    for (const auto& t : cases) {
        const Bytes frame = BuildFrame(Bytes(t.size, 0x55), {opBinary, false, false, nullptr});
        // FrameHeaderSize works the length out on its own, so it has to agree with what BuildFrame
        // really wrote.
        const std::size_t headerSize = FrameHeaderSize(t.size, false);
        EXPECT_EQ(frame.size(), headerSize + t.size) << t.size;
        EXPECT_EQ(Hex(Bytes(frame.begin(), frame.begin() + static_cast<std::ptrdiff_t>(headerSize))), t.header)
            << t.size;
        TqelWSFrameReader reader(ClientRole());
        ASSERT_EQ(Read(reader, frame).size(), 1u) << t.size;
    }
    // The masking key adds four bytes to each form: 2 + 4, 2 + 2 + 4 and 2 + 8 + 4.
    EXPECT_EQ(FrameHeaderSize(10, true), 6u);
    EXPECT_EQ(FrameHeaderSize(200, true), 8u);
    EXPECT_EQ(FrameHeaderSize(1 << 20, true), 14u);
}

// FIN is 0x80, RSV1 is 0x40 and the opcode fills the low four bits: 0xC2 is 0x80 + 0x40 + 2. A
// continuation with more to follow sets none of them and gives 0x00.
TEST(FrameCodec, WriterSetsFinRsv1AndOpcodeBits)
{
    struct Case {
        TqelWSFrameHead head;
        std::uint8_t first;
    } cases[] = {
        {{opText, false, false, nullptr}, 0x81},   {{opText, true, false, nullptr}, 0x01},
        {{opBinary, false, true, nullptr}, 0xC2},  {{opContinuation, true, false, nullptr}, 0x00},
        {{opClose, false, false, nullptr}, 0x88},  {{opPing, false, false, nullptr}, 0x89},
        {{opPong, false, false, nullptr}, 0x8A},
    };
    for (const auto& t : cases)
        EXPECT_EQ(BuildFrame(ToBytes("x"), t.head)[0], t.first) << int(t.first);
}

TEST(FrameCodec, MaskingAtAnyOffsetMatchesBytewiseXor)
{
    const TqelWSMaskKey key = {0x01, 0x20, 0x4c, 0xf7};
    // The lengths include nothing at all and sizes just below, at and just above eight, where code
    // that masks a word at a time would change to single bytes.
    for (std::size_t length : {0u, 1u, 7u, 8u, 9u, 31u, 100u}) {
        // An offset is where the data starts in the payload, so a chunk that continues a frame
        // goes on with the right key byte. At offset 3 the first byte takes key[3] and the next
        // key[0]; offset 4 must give the same as 0.
        for (std::uint64_t offset = 0; offset < 5; ++offset) {
            Bytes data = Filled(length);
            Bytes expected = data;
            for (std::size_t i = 0; i < length; ++i)
                expected[i] ^= key[(offset + i) % 4];
            MaskBytes(data, key, offset);
            EXPECT_EQ(data, expected) << length << " at " << offset;
        }
    }
}

TEST(FrameCodec, FreshMaskKeysDiffer)
{
    EXPECT_NE(NewMaskKey(), NewMaskKey()); // two equal 32-bit draws: one chance in four billion
}

// ---- Reader -----------------------------------------------------------------------------------

namespace {

// Frames a client sends: fragments with control frames between them, every length form.
Bytes ValidSequence()
{
    // The ping and the pong fall between the three fragments of "Hel", "l" and "o". The close
    // payload is 03 e8, code 1000, and its reason. It is written as two literals because a hex
    // escape would take in the 'b' of "bye" as another digit.
    return Join({
        ClientFrame(0x81, "Hello"),
        ClientFrame(0x01, "Hel"),
        ClientFrame(0x89, "ping!"),
        ClientFrame(0x00, "l"),
        ClientFrame(0x8A, ""),
        ClientFrame(0x80, "o"),
        ClientFrame(0x82, ToText(Filled(130))),
        ClientFrame(0x81, ""),
        ClientFrame(0x02, ToText(Filled(3))),
        ClientFrame(0x80, ToText(Filled(200))),
        ClientFrame(0x88, std::string("\x03\xe8" "bye", 5)),
    });
}

} // namespace

TEST(FrameReader, ValidSequenceSplitAtEveryByteGivesTheSameItems)
{
    for (auto mode : {frgOnlyBuffer, frgOnlyFragmented, frgAll}) {
        TqelWSReaderSettings s;
        s.FragmentedMessages = mode;
        const Bytes wire = ValidSequence();
        // Read in one piece, this is what every split below is measured against.
        const auto whole = Read(s, wire);
        // Makes sure that the sequence was not cut short by an error, which would let the splits
        // agree on a useless result. It holds eight messages and control frames, and delivering
        // fragments gives more items.
        ASSERT_GE(whole.size(), 7u) << int(mode);
        // Each offset gets a new reader, so the cut falls once inside every header, length,
        // masking key and payload.
        for (std::size_t cut = 1; cut < wire.size(); ++cut) {
            TqelWSFrameReader reader(s);
            ASSERT_EQ(Read(reader, wire, {cut}), whole) << "mode " << int(mode) << " cut at " << cut;
        }
        // With a cut at every offset each chunk is one byte long, so the reader has to keep its
        // state through all steps of a frame.
        std::vector<std::size_t> everyByte;
        for (std::size_t i = 1; i < wire.size(); ++i)
            everyByte.push_back(i);
        TqelWSFrameReader reader(s);
        EXPECT_EQ(Read(reader, wire, everyByte), whole) << "one byte at a time, mode " << int(mode);
    }
}

TEST(FrameReader, FragmentationModesDeliverAsConfigured)
{
    // A three-frame text message with a ping between its first two frames.
    const Bytes wire = Join({ClientFrame(0x01, "one "), ClientFrame(0x89, "p"), ClientFrame(0x00, "two "),
                             ClientFrame(0x80, "three"), ClientFrame(0x82, "bin")});
    // The ping is delivered when it arrives, so it comes before the buffered message it
    // interrupts. With frgOnlyFragmented each fragment holds just its own bytes, and a message of
    // one frame counts as a last fragment. With frgAll the text grows, "one " and then "one two ",
    // until the last one also carries the message.
    struct Case {
        TwsFragmentedMessages mode;
        std::vector<std::string> expected;
    } cases[] = {
        {frgOnlyBuffer, {"message ping p", "message text one two three", "message binary bin"}},
        {frgOnlyFragmented,
         {"fragment text more one ", "message ping p", "fragment text more two ", "fragment text last three",
          "fragment binary last bin"}},
        {frgAll,
         {"fragment text more one ", "message ping p", "fragment text more one two ",
          "fragment text last +message one two three", "fragment binary last +message bin"}},
    };
    for (const auto& t : cases) {
        TqelWSReaderSettings s;
        s.FragmentedMessages = t.mode;
        EXPECT_EQ(Read(s, wire), t.expected) << int(t.mode);
    }
}

TEST(FrameReader, EveryProtocolViolationIsReportedWithItsCloseCode)
{
    // Has no FIN, so it leaves a text message open for the cases that need one.
    const Bytes openText = ClientFrame(0x01, "a");
    struct Case {
        const char* name;
        Bytes wire;
        std::string error;
    } cases[] = {
        {"continuation with no message open", ClientFrame(0x80, "x"),
         "error 1002 Unfragmented message after continuation frame with FIN"},
        {"continuation after a finished message", Join({ClientFrame(0x81, "a"), ClientFrame(0x80, "x")}),
         "error 1002 Unfragmented message after continuation frame with FIN"},
        {"text inside a fragmented message", Join({openText, ClientFrame(0x81, "b")}),
         "error 1002 OpCode error, received opText after Continuation not finished"},
        {"text inside after a ping", Join({openText, ClientFrame(0x89, ""), ClientFrame(0x81, "b")}),
         "error 1002 OpCode error, received opText after Continuation not finished"},
        {"binary inside a fragmented message", Join({openText, ClientFrame(0x82, "b")}),
         "error 1002 OpCode error, received opBinary after Continuation not finished"},
        {"RSV1 without extension", ClientFrame(0xC1, "a"), "error 1002 Invalid value of RSV while no Extension Negotiated"},
        {"RSV2 without extension", ClientFrame(0xA2, "a"), "error 1002 Invalid value of RSV while no Extension Negotiated"},
        {"RSV3 on a ping", ClientFrame(0x99, "a"), "error 1002 Invalid value of RSV while no Extension Negotiated"},
        {"RSV1 on a continuation", Join({openText, ClientFrame(0xC0, "b")}),
         "error 1002 Invalid value of RSV while no Extension Negotiated"},
        {"fragmented close", ClientFrame(0x08, ""), "error 1002 Control Message must not be fragmented"},
        {"fragmented ping", ClientFrame(0x09, "a"), "error 1002 Control Message must not be fragmented"},
        {"fragmented pong", ClientFrame(0x0A, "a"), "error 1002 Control Message must not be fragmented"},
        {"unmasked frame", ClientFrame(0x81, "a", false), "error 1002 Message is not masked"},
        {"unmasked empty close", ClientFrame(0x88, "", false), "error 1002 Message is not masked"},
        {"ping with 16-bit length", FromHex("89 fe 00 7e"),
         "error 1002 Control frames are only allowed to have payload up to and including 125 octets"},
        {"close with 64-bit length", FromHex("88 ff 00 00 00 00 00 00 00 01"),
         "error 1002 Control frames are only allowed to have payload up to and including 125 octets"},
        {"one-byte close payload", ClientFrame(0x88, "\x03"), "error 1002 Invalid Payload length for close code"},
        {"invalid close code", ClientFrame(0x88, std::string("\x03\xed", 2)), "error 1002 Invalid close code"},
        {"frame over the maximum", FromHex("82 ff 00 00 00 00 04 00 00 01"), "error 1009 Message too big"},
    };
    for (const auto& t : cases) {
        // Default settings: the server's side, no extension and the 64 MiB limit, which the last
        // case exceeds by one byte. That case ends after the length, so the frame must be refused
        // without waiting for its masking key.
        const auto seen = Read(TqelWSReaderSettings{}, t.wire);
        ASSERT_FALSE(seen.empty()) << t.name;
        // Only the last item is compared, because some cases deliver a finished message or a ping
        // before the error.
        EXPECT_EQ(seen.back(), t.error) << t.name;
    }
    // The opcodes that RFC 6455 reserves: 3 to 7 for data frames and 11 to 15 for control frames.
    // Or-ing in 0x80 sets FIN, so the opcode is the only thing wrong.
    for (int op : {3, 4, 5, 6, 7, 11, 12, 13, 14, 15}) {
        const auto seen = Read(TqelWSReaderSettings{}, ClientFrame(static_cast<std::uint8_t>(0x80 | op), "a"));
        EXPECT_EQ(seen, std::vector<std::string>{"error 1002 Invalid Control OptCode"}) << op;
    }
}

TEST(FrameReader, ErrorIsReportedBeforeTheRestOfTheFrameAndStays)
{
    TqelWSFrameReader reader;
    const Bytes wire = ClientFrame(0x81, "abc", false);
    TqelWSReadResult r;
    // The mask bit is the top bit of the second byte, so the reader stops there and leaves the key
    // and payload unread.
    EXPECT_EQ(reader.Put(wire, r), 2u) << "the second header byte shows the missing mask";
    EXPECT_EQ(r.Event, rdError);
    EXPECT_TRUE(reader.Failed());
    // A failed reader takes no more bytes, even from a valid frame, and goes on reporting the
    // first error.
    EXPECT_EQ(reader.Put(ClientFrame(0x81, "ok"), r), 0u);
    EXPECT_EQ(r.Error, kWSErrNotMasked);
}

TEST(FrameReader, CloseCodeTableDecidesWhichTwoBytePayloadsAreAccepted)
{
    // The rows cover 0 to 65535 without a gap or an overlap, so each code has exactly one answer.
    struct Row {
        std::uint32_t from, to;
        bool valid;
    } rows[] = {
        {0, 0, false},        {1, 999, false},      {1000, 1003, true}, {1004, 1006, false},
        {1007, 1011, true},   {1012, 2999, false},  {3000, 4999, true}, {5000, 65535, false},
    };
    for (const auto& row : rows) {
        // Each row is tried at both ends and in the middle: 1004 to 1006 gives 1004, 1005 and
        // 1006.
        for (std::uint32_t code : {row.from, (row.from + row.to) / 2, row.to}) {
            EXPECT_EQ(IsValidCloseCode(code), row.valid) << code;
            // The code goes on the wire with the high byte first: 1000 is 0x03e8 and becomes 03
            // e8.
            const std::string payload{static_cast<char>(code >> 8), static_cast<char>(code & 0xFF)};
            // The payload is the code alone, without a reason. In that form the reader must decide
            // just as IsValidCloseCode does.
            const auto seen = Read(TqelWSReaderSettings{}, ClientFrame(0x88, payload));
            EXPECT_EQ(seen.back(), row.valid ? "message close " + std::to_string(code) + " " + payload
                                             : "error 1002 Invalid close code")
                << code;
        }
    }
}

TEST(FrameReader, CloseWithReasonKeepsAnyCodeAndAnEmptyCloseHasNone)
{
    TqelWSFrameReader reader;
    TqelWSReadResult r;
    // 03 e7 is 999, a code that is refused when it stands alone in the payload. The three bytes of
    // the reason are what make the reader accept it here.
    const Bytes withReason = ClientFrame(0x88, std::string("\x03\xe7" "why", 5)); // 999
    reader.Put(withReason, r);
    ASSERT_EQ(r.Event, rdMessage);
    EXPECT_EQ(r.ReceivedCloseCode, 999);
    // The reply is a normal 1000 and does not send the odd code back.
    EXPECT_EQ(r.ReplyCode, 1000);
    TqelWSFrameReader empty;
    // The same r is passed on purpose: the 999 from the frame before has to be overwritten with 0,
    // which stands for "no code".
    empty.Put(ClientFrame(0x88, ""), r);
    ASSERT_EQ(r.Event, rdMessage);
    EXPECT_EQ(r.OpCode, opClose);
    EXPECT_EQ(r.ReceivedCloseCode, 0);
    EXPECT_EQ(r.ReplyCode, 1000);
}

// 125 is the largest size that fits in the second header byte, and control frames may not use the
// longer forms.
TEST(FrameReader, PingWithTheLargestControlPayloadIsRead)
{
    const std::string payload(125, 'p');
    EXPECT_EQ(Read(TqelWSReaderSettings{}, ClientFrame(0x89, payload)),
              std::vector<std::string>{"message ping " + payload});
}

TEST(FrameReader, ExtensionNegotiatedLetsRsv1MarkTheMessageCompressed)
{
    TqelWSReaderSettings s;
    s.ExtensionNegotiated = true;
    TqelWSFrameReader reader(s);
    TqelWSReadResult r;
    // 0x41 is RSV1 and the text opcode without FIN. The last frame doesn't set RSV1, so the reader
    // has to remember from the first one that the message is compressed.
    const Bytes wire = Join({ClientFrame(0x41, "ab"), ClientFrame(0x80, "c")});
    std::span<const std::uint8_t> rest(wire);
    // Put returns how many bytes it used and may stop before the end of the input, so the rest is
    // passed again until an item is complete.
    while (r.Event == rdNone && !rest.empty())
        rest = rest.subspan(reader.Put(rest, r));
    ASSERT_EQ(r.Event, rdMessage);
    EXPECT_TRUE(r.Compressed);
    TqelWSFrameReader plain(s);
    // r still says "compressed" from the message above, so the reader must also clear the flag,
    // not just set it.
    plain.Put(ClientFrame(0x81, "x"), r);
    EXPECT_FALSE(r.Compressed);
}

TEST(FrameReader, StateFollowsTheHeaderBytes)
{
    TqelWSFrameReader reader;
    // fe is the mask bit and 126, so a length of two bytes follows: 01 00, which is 256. With the
    // masking key the header takes eight bytes.
    const Bytes wire = Join({FromHex("82 fe 01 00 37 fa 21 3d"), Bytes(10, 0)});
    // The state names what the reader waits for after taking that byte. The second length byte, at
    // index 3, already leads to rsMaskKey, and the fourth key byte to rsPayload.
    const TqelWSReaderState expected[] = {rsLength, rsExtendedLength, rsExtendedLength, rsMaskKey,
                                          rsMaskKey, rsMaskKey,       rsMaskKey,        rsPayload};
    for (std::size_t i = 0; i < 8; ++i) {
        TqelWSReadResult r;
        EXPECT_EQ(reader.Put(std::span(wire).subspan(i, 1), r), 1u);
        EXPECT_EQ(reader.State(), expected[i]) << i;
    }
    TqelWSReadResult r;
    reader.Put(std::span(wire).subspan(8), r);
    // Ten of the 256 payload bytes have arrived, so 246 are left and no message is reported yet.
    EXPECT_EQ(reader.PayLoadLength(), 256u - 10u);
    EXPECT_EQ(r.Event, rdNone);
}

// ---- The size limit ----------------------------------------------------------------------------

TEST(FrameReader, MessageLimitCountsGatheredFragmentsUnlessEachIsDeliveredAlone)
{
    // Two fragments of 60 bytes: each is under the limit of 100, but together they make 120.
    const Bytes wire = Join({ClientFrame(0x01, ToText(Filled(60))), ClientFrame(0x80, ToText(Filled(60)))});
    struct Case {
        TwsFragmentedMessages mode;
        bool refused;
    } cases[] = {{frgOnlyBuffer, true}, {frgAll, true}, {frgOnlyFragmented, false}};
    // The modes that gather a message have to hold all 120 bytes and refuse it. When fragments are
    // only handed on one by one, no more than 60 bytes are held, so the limit applies to each of
    // them.
    for (const auto& t : cases) {
        TqelWSReaderSettings s;
        s.FragmentedMessages = t.mode;
        s.MaxMessageSize = 100;
        const auto seen = Read(s, wire);
        EXPECT_EQ(seen.back() == "error 1009 Message too big", t.refused) << int(t.mode);
    }
    TqelWSReaderSettings exact;
    // The limit itself is allowed; only a message larger than it is refused.
    exact.MaxMessageSize = 120;
    EXPECT_EQ(Read(exact, wire).size(), 1u) << "a message of exactly the maximum passes";
}

TEST(FrameReader, LengthsBeyond32BitsAreRefusedNotTruncated)
{
    // 2^32 + 5 bytes: a reader keeping 32 bits would expect 5.
    TqelWSReaderSettings s;
    // The limit is raised to 2^40 so that the length passes and the reader's own count can be
    // looked at.
    s.MaxMessageSize = std::int64_t(1) << 40;
    TqelWSFrameReader reader(s);
    TqelWSReadResult r;
    const Bytes head = FromHex("82 ff 00 00 00 01 00 00 00 05 37 fa 21 3d");
    // All 14 header bytes are taken, so the length was accepted and the reader now waits for the
    // payload.
    EXPECT_EQ(reader.Put(head, r), head.size());
    EXPECT_EQ(reader.PayLoadLength(), (std::uint64_t(1) << 32) + 5);
    // With the default limit the same header is refused. A length cut down to 5 would have passed.
    EXPECT_EQ(Read(TqelWSReaderSettings{}, head).back(), "error 1009 Message too big");
}

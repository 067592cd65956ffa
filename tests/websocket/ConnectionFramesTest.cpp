// The connection acting on frames: closing on violations, the peer's close, ping and pong,
// UTF-8 checks, delivery modes and every way of writing a message.
#include "MemoryConnection.h"

#include <gtest/gtest.h>

using namespace qel;
using namespace qel::test;

namespace {

// Puts the code in network byte order, as a close payload carries it: 1000 is 0x03E8 and gives 03
// e8. Code 0 gives two zero bytes, not an empty string, so it still counts as a code that was
// sent.
std::string CloseCodeBytes(std::uint32_t code)
{
    return {static_cast<char>(code >> 8), static_cast<char>(code & 0xFF)};
}

// Renders a frame as "fin 1 abc", or "0 abc" when FIN is clear. The space after the opcode stays
// when the payload is empty, so an empty final text frame reads "fin 1 ".
std::string Describe(const WireFrame& f)
{
    return std::string(f.Fin ? "fin " : "") + std::to_string(f.OpCode) + " " + ToText(f.Payload);
}

std::vector<std::string> Describe(const std::vector<WireFrame>& frames)
{
    std::vector<std::string> out;
    for (const auto& f : frames)
        out.push_back(Describe(f));
    return out;
}

} // namespace

// ---- Violations ---------------------------------------------------------------------------

TEST(ConnectionFrames, EveryReaderErrorClosesWithItsCodeAndThenRaisesItsText)
{
    // Each wire breaks one rule, and setup switches on whatever that rule depends on. A lone 0x80
    // continues a message that was never opened, the one-byte close payload is half a code, c0 80
    // is an overlong encoding that UTF-8 forbids, and 11 bytes exceed a limit of 10.
    struct Case {
        std::string error;
        int code;
        Bytes wire;
        std::function<void(MemoryConnection&)> setup;
    } cases[] = {
        {"Unfragmented message after continuation frame with FIN", 1002, ClientFrame(0x80, "x"), nullptr},
        {"OpCode error, received opText after Continuation not finished", 1002,
         Join({ClientFrame(0x01, "a"), ClientFrame(0x81, "b")}), nullptr},
        {"OpCode error, received opBinary after Continuation not finished", 1002,
         Join({ClientFrame(0x02, "a"), ClientFrame(0x82, "b")}), nullptr},
        {"Invalid Control OptCode", 1002, ClientFrame(0x83, "a"), nullptr},
        {"Invalid value of RSV while no Extension Negotiated", 1002, ClientFrame(0xC1, "a"), nullptr},
        {"Control Message must not be fragmented", 1002, ClientFrame(0x09, "a"), nullptr},
        {"Message is not masked", 1002, ClientFrame(0x81, "a", false), nullptr},
        {"Control frames are only allowed to have payload up to and including 125 octets", 1002,
         ClientFrame(0x89, std::string(126, 'p')), nullptr},
        {"Invalid Payload length for close code", 1002, ClientFrame(0x88, "\x03"), nullptr},
        {"Invalid close code", 1002, ClientFrame(0x88, CloseCodeBytes(1005)), nullptr},
        {"Invalid UTF8 message", 1007, ClientFrame(0x81, "\xc0\x80"),
         [](MemoryConnection& c) { c.SetValidateUTF8(true); }},
        {"Received Pong is different from Sent Ping", 1000, ClientFrame(0x8A, "other"),
         [](MemoryConnection& c) { c.Ping("sent"); }},
        {"Message too big", 1009, ClientFrame(0x82, std::string(11, 'b')),
         [](MemoryConnection& c) { c.SetMaxMessageSize(10); }},
    };
    for (const auto& t : cases) {
        MemoryConnection c;
        // A case without setup holds an empty std::function, which would throw if called.
        if (t.setup)
            t.setup(c);
        // A valid text frame follows the violation in the same input. Were reading to go on, it
        // would show up as an event below.
        EXPECT_EQ(c.Feed(Join({t.wire, ClientFrame(0x81, "after")})), t.error);
        EXPECT_EQ(c.WrittenCloseCode(), t.code) << t.error;
        EXPECT_TRUE(c.Disconnected()) << t.error;
        EXPECT_TRUE(c.PeerDropped) << t.error;
        EXPECT_TRUE(c.Events.empty()) << t.error << ": nothing is delivered after the violation";
    }
}

TEST(ConnectionFrames, WithoutRaisingAViolationClosesQuietlyAndDeliversNothing)
{
    MemoryConnection c;
    // Only the exception is suppressed: the close frame with 1007 is still written and the peer
    // still dropped.
    c.SetRaiseDisconnectExceptions(false);
    c.SetValidateUTF8(true);
    EXPECT_EQ(c.Feed(ClientFrame(0x81, "\xc0\x80")), "");
    EXPECT_EQ(c.WrittenCloseCode(), 1007);
    EXPECT_TRUE(c.PeerDropped);
    EXPECT_TRUE(c.Events.empty());
}

TEST(ConnectionFrames, WithoutCleanDisconnectAViolationDropsTheSocketWithoutACloseFrame)
{
    MemoryConnection c;
    c.SetCleanDisconnect(false);
    EXPECT_EQ(c.Feed(ClientFrame(0x81, "a", false)), "Message is not masked");
    // -1 means that no close frame was written. The error text is still raised, so this setting is
    // independent of the one for exceptions.
    EXPECT_EQ(c.WrittenCloseCode(), -1);
    EXPECT_TRUE(c.PeerDropped);
}

TEST(ConnectionFrames, OversizedFrameClosesWith1009BeforeItsPayloadIsRead)
{
    MemoryConnection c;
    c.SetMaxMessageSize(1000);
    // The header announces a masked binary frame: fe is the mask bit plus 126, so the length
    // follows in two bytes, 03 e9 = 1001, one above the limit. After the four key bytes only 100
    // payload bytes arrive, so the refusal has to come from the header alone, without waiting for
    // the rest.
    const auto error = c.Feed(Join({FromHex("82 fe 03 e9 37 fa 21 3d"), Bytes(100, 1)}));
    EXPECT_EQ(error, "Message too big");
    EXPECT_EQ(c.WrittenCloseCode(), 1009);
    EXPECT_TRUE(c.PeerDropped);
    EXPECT_TRUE(c.Events.empty());
}

TEST(ConnectionFrames, MaxMessageSizeDefaultsTo64MiBAndNeverGoesBelowZero)
{
    MemoryConnection c;
    EXPECT_EQ(c.MaxMessageSize(), 64 * 1024 * 1024);
    // A negative size is stored as 0, not kept and not replaced by the default.
    c.SetMaxMessageSize(-5);
    EXPECT_EQ(c.MaxMessageSize(), 0);
}

// ---- The peer's close ---------------------------------------------------------------------

TEST(ConnectionFrames, PeerCloseIsAnsweredEvenWithoutCleanDisconnect)
{
    // The clean disconnect setting governs closes this side starts. Answering the peer's close
    // does not depend on it.
    for (bool clean : {true, false}) {
        MemoryConnection c;
        c.SetCleanDisconnect(clean);
        EXPECT_EQ(c.Feed(ClientFrame(0x88, CloseCodeBytes(1001))), "");
        // The reply is 1000 and does not echo the peer's 1001.
        EXPECT_EQ(c.WrittenCloseCode(), 1000) << clean;
        EXPECT_EQ(c.Written().size(), 1u) << clean << ": one close frame";
        EXPECT_TRUE(c.PeerDropped) << clean;
    }
}

TEST(ConnectionFrames, PeerCloseCodesAreAnsweredBy1000Or1002)
{
    // The values sit on the edges of the accepted ranges: 2999 is refused and 3000 accepted, 4999
    // accepted and 5000 refused. 1004, 1005 and 1006 are refused although they lie between
    // accepted codes.
    struct Case {
        std::uint32_t code;
        int reply;
    } cases[] = {
        {1000, 1000}, {1001, 1000}, {1003, 1000}, {1007, 1000}, {1011, 1000}, {3000, 1000}, {4999, 1000},
        {0, 1002},    {999, 1002},  {1004, 1002}, {1005, 1002}, {1006, 1002}, {1012, 1002}, {2999, 1002},
        {5000, 1002},
    };
    for (const auto& t : cases) {
        MemoryConnection c;
        const auto error = c.Feed(ClientFrame(0x88, CloseCodeBytes(t.code)));
        EXPECT_EQ(c.WrittenCloseCode(), t.reply) << t.code;
        EXPECT_EQ(error, t.reply == 1000 ? "" : "Invalid close code") << t.code;
        // The peer's code is stored even when it is refused, so a caller can still look it up
        // after the error.
        EXPECT_EQ(c.CloseCode(), t.code) << t.code;
        EXPECT_TRUE(c.PeerDropped) << t.code;
    }
}

TEST(ConnectionFrames, CloseReasonIsStoredWhateverTheCode)
{
    MemoryConnection c;
    // The payload is the two code bytes followed directly by the reason, 12 bytes here. With a
    // reason behind it, 999 is answered by 1000, while the bare 999 in the table above gets 1002.
    EXPECT_EQ(c.Feed(ClientFrame(0x88, CloseCodeBytes(999) + "going away")), "");
    EXPECT_EQ(c.CloseCode(), 999u);
    EXPECT_EQ(c.CloseReason(), "going away");
    EXPECT_EQ(c.WrittenCloseCode(), 1000);
}

TEST(ConnectionFrames, EmptyMaskedCloseIsAnsweredAndAnUnmaskedOneRefused)
{
    MemoryConnection masked;
    EXPECT_EQ(masked.Feed(ClientFrame(0x88, "")), "");
    EXPECT_EQ(masked.WrittenCloseCode(), 1000);
    // Without a payload there is no code to store, so the value stays 0.
    EXPECT_EQ(masked.CloseCode(), 0u);
    MemoryConnection unmasked;
    // With no payload there is nothing to unmask, but the mask bit is still required of the
    // client.
    EXPECT_EQ(unmasked.Feed(ClientFrame(0x88, "", false)), "Message is not masked");
    EXPECT_EQ(unmasked.WrittenCloseCode(), 1002);
}

TEST(ConnectionFrames, InvalidUtf8InACloseReasonClosesWith1007)
{
    MemoryConnection c;
    c.SetValidateUTF8(true);
    // The code is valid and ff can occur nowhere in UTF-8, so only the reason can cause the
    // refusal. The answer is then 1007 and not the usual 1000.
    EXPECT_EQ(c.Feed(ClientFrame(0x88, CloseCodeBytes(1000) + "\xff")), "Invalid UTF8 message");
    EXPECT_EQ(c.WrittenCloseCode(), 1007);
}

// ---- Ping and pong --------------------------------------------------------------------------

TEST(ConnectionFrames, PingIsAnsweredByAPongWithTheSamePayload)
{
    // 125 is the largest payload a control frame may have, and 0 shows that an empty ping is
    // answered as well.
    for (std::size_t n : {0u, 1u, 125u}) {
        MemoryConnection c;
        const std::string payload(n, 'q');
        EXPECT_EQ(c.Feed(ClientFrame(0x89, payload)), "");
        EXPECT_EQ(Describe(c.Written()), std::vector<std::string>{"fin 10 " + payload}) << n;
        // Up to 125 the length stands directly in the header's seven-bit field, with no extended
        // length after it.
        EXPECT_EQ(c.Written()[0].LengthCode, n);
    }
}

TEST(ConnectionFrames, PongLeavesAtOnceBetweenFragmentsAndTheMessageFollowsTheLastFrame)
{
    MemoryConnection c;
    // The text message is still open when the ping arrives. Its pong must not wait for the last
    // fragment, and it must not end or alter the message.
    c.Feed(Join({ClientFrame(0x01, "Hel"), ClientFrame(0x89, "now")}));
    EXPECT_EQ(Describe(c.Written()), std::vector<std::string>{"fin 10 now"});
    EXPECT_TRUE(c.Events.empty());
    // The remaining fragments come in separate reads, so the opcode and the text gathered so far
    // have to survive between calls.
    c.Feed(ClientFrame(0x00, "l"));
    c.Feed(ClientFrame(0x80, "o"));
    EXPECT_EQ(c.Events, std::vector<std::string>{"message:Hello"});
}

TEST(ConnectionFrames, PongsAreMatchedIgnoredWhenUnsolicitedOrRefused)
{
    MemoryConnection c;
    EXPECT_EQ(c.Feed(ClientFrame(0x8A, "unasked")), "") << "no ping outstanding: ignored";
    // Even an unsolicited pong updates the time of the last pong, but its payload is not kept, so
    // Pong() stays empty.
    EXPECT_NE(c.LastPong(), TqelDateTime{});
    EXPECT_EQ(c.Pong(), "");
    c.Ping("one");
    EXPECT_EQ(Describe(c.Written()), std::vector<std::string>{"fin 9 one"});
    EXPECT_EQ(c.Feed(ClientFrame(0x8A, "one")), "");
    EXPECT_EQ(c.Pong(), "one");
    // A matching pong takes its ping off the pending list. One that differs while a ping is
    // outstanding closes the connection, as the table of violations shows.
    EXPECT_TRUE(c.PendingPings().empty());
    EXPECT_FALSE(c.Disconnected());
}

// ---- Delivery -----------------------------------------------------------------------------

TEST(ConnectionFrames, FragmentationModesRaiseTheRightEvents)
{
    // 0x01 opens a text message without FIN, 0x00 continues it and 0x80 is the continuation with
    // FIN that ends it.
    const Bytes wire = Join({ClientFrame(0x01, "a"), ClientFrame(0x00, "b"), ClientFrame(0x80, "c")});
    struct Case {
        TwsFragmentedMessages mode;
        std::vector<std::string> events;
    } cases[] = {
        {frgOnlyBuffer, {"message:abc"}},
        {frgOnlyFragmented, {"fragment:text:more:a", "fragment:text:more:b", "fragment:text:last:c"}},
        {frgAll, {"fragment:text:more:a", "fragment:text:more:ab", "fragment:text:last:abc", "message:abc"}},
    };
    for (const auto& t : cases) {
        MemoryConnection c;
        c.SetFragmentedMessages(t.mode);
        EXPECT_EQ(c.Feed(wire), "");
        EXPECT_EQ(c.Events, t.events) << int(t.mode);
    }
}

TEST(ConnectionFrames, BinaryMessagesAndTheFrameLog)
{
    MemoryConnection c;
    c.Feed(Join({ClientFrame(0x82, "bin"), ClientFrame(0x89, "p"), ClientFrame(0x01, "x"), ClientFrame(0x80, "y")}));
    EXPECT_EQ(c.Events, (std::vector<std::string>{"binary:bin", "message:xy"}));
    // The number is the log's own kind and not always the wire opcode: the ping, opcode 9, is
    // logged as 4. The fragmented text appears once, when complete, and the ping is logged
    // although it raises no event.
    EXPECT_EQ(c.Logged, (std::vector<std::string>{"2:bin", "4:p", "1:xy"})) << "completed messages only";
}

TEST(ConnectionFrames, Utf8ValidationIsOptionalAndALoneTrailingF4Passes)
{
    // ed a0 80 encodes a surrogate, which UTF-8 does not allow. f4 can begin a four-byte
    // character, so at the end of the text it counts as unfinished, passes the check and is
    // delivered as the replacement character U+FFFD (ef bf bd). With the check off, c0 80 becomes
    // two of these, one for each bad byte.
    struct Case {
        bool validate;
        std::string payload;
        std::string error;
        std::vector<std::string> events;
    } cases[] = {
        {true, "caf\xc3\xa9", "", {"message:caf\xc3\xa9"}},
        {true, "\xc0\x80", "Invalid UTF8 message", {}},
        {true, "\xed\xa0\x80", "Invalid UTF8 message", {}},
        {true, "ab\xf4", "", {"message:ab\xef\xbf\xbd"}},
        {false, "\xc0\x80", "", {"message:\xef\xbf\xbd\xef\xbf\xbd"}},
    };
    for (const auto& t : cases) {
        MemoryConnection c;
        c.SetValidateUTF8(t.validate);
        EXPECT_EQ(c.Feed(ClientFrame(0x81, t.payload)), t.error) << Hex(ToBytes(t.payload));
        EXPECT_EQ(c.Events, t.events) << Hex(ToBytes(t.payload));
    }
}

TEST(ConnectionFrames, InputSplitAcrossReadsGivesTheSameMessages)
{
    // The mix covers a short frame, one of 300 bytes that needs the extended length field, and a
    // ping inside a fragmented message. The cuts below therefore fall inside headers, lengths,
    // mask keys and payloads alike.
    const Bytes wire = Join({ClientFrame(0x81, "first"), ClientFrame(0x82, std::string(300, 'z')),
                             ClientFrame(0x01, "a"), ClientFrame(0x89, "p"), ClientFrame(0x80, "b")});
    // The cut runs from 1 to one less than the size, so neither read is empty.
    for (std::size_t cut = 1; cut < wire.size(); ++cut) {
        MemoryConnection c;
        c.Feed(Bytes(wire.begin(), wire.begin() + static_cast<std::ptrdiff_t>(cut)));
        c.Feed(Bytes(wire.begin() + static_cast<std::ptrdiff_t>(cut), wire.end()));
        // Stops at the first cut that fails, since one fault would otherwise be reported for
        // hundreds of positions.
        ASSERT_EQ(c.Events, (std::vector<std::string>{"message:first", "binary:" + std::string(300, 'z'), "message:ab"}))
            << cut;
        ASSERT_EQ(Describe(c.Written()), std::vector<std::string>{"fin 10 p"}) << cut;
    }
}

// ---- Writing ----------------------------------------------------------------------------

TEST(ConnectionFrames, StreamingModesChooseOpcodesFinAndSplitting)
{
    // For text, the size is compared with the number of characters to decide whether to split, but
    // the pieces are then cut by bytes. Two é are two characters in four bytes: size 2 sends them
    // whole, while size 1 gives four one-byte frames that break the characters apart. First,
    // continue and last ignore the size and send one frame. Continue-and-last splits, uses opcode
    // 0 throughout and sets FIN on the final piece: abcde by 2 gives ab, cd, e.
    struct Case {
        const char* name;
        std::function<void(MemoryConnection&)> write;
        std::vector<std::string> frames;
    } cases[] = {
        {"text whole", [](auto& c) { c.WriteData(std::string("abcdefgh")); }, {"fin 1 abcdefgh"}},
        {"text split by 3", [](auto& c) { c.WriteData(std::string("abcdefgh"), 3, stmNone); },
         {"1 abc", "0 def", "fin 0 gh"}},
        {"text that fits the size", [](auto& c) { c.WriteData(std::string("abc"), 3, stmNone); }, {"fin 1 abc"}},
        {"size counts characters", [](auto& c) { c.WriteData(std::string("\xc3\xa9\xc3\xa9"), 2, stmNone); },
         {"fin 1 \xc3\xa9\xc3\xa9"}},
        {"pieces are cut by bytes", [](auto& c) { c.WriteData(std::string("\xc3\xa9\xc3\xa9"), 1, stmNone); },
         {"1 \xc3", "0 \xa9", "0 \xc3", "fin 0 \xa9"}},
        {"first", [](auto& c) { c.WriteData(std::string("ab"), 1, stmFirst); }, {"1 ab"}},
        {"continue", [](auto& c) { c.WriteData(std::string("ab"), 1, stmContinue); }, {"0 ab"}},
        {"last", [](auto& c) { c.WriteData(std::string("ab"), 1, stmLast); }, {"fin 0 ab"}},
        {"continue and last whole", [](auto& c) { c.WriteData(std::string("ab"), 0, stmContinueAndLast); },
         {"fin 0 ab"}},
        {"continue and last split", [](auto& c) { c.WriteData(std::string("abcde"), 2, stmContinueAndLast); },
         {"0 ab", "0 cd", "fin 0 e"}},
        {"binary whole", [](auto& c) { c.WriteData(ToBytes("xyz")); }, {"fin 2 xyz"}},
        {"binary of exactly the size", [](auto& c) { c.WriteData(ToBytes("xyz"), 3, stmNone); }, {"fin 2 xyz"}},
        {"binary split", [](auto& c) { c.WriteData(ToBytes("xyz"), 2, stmNone); }, {"2 xy", "fin 0 z"}},
        {"binary first", [](auto& c) { c.WriteData(ToBytes("xyz"), 0, stmFirst); }, {"2 xyz"}},
        {"binary continue and last split", [](auto& c) { c.WriteData(ToBytes("xyz"), 2, stmContinueAndLast); },
         {"0 xy", "fin 0 z"}},
        {"empty text", [](auto& c) { c.WriteData(std::string()); }, {"fin 1 "}},
    };
    for (const auto& t : cases) {
        MemoryConnection c;
        t.write(c);
        const auto frames = c.Written();
        EXPECT_EQ(Describe(frames), t.frames) << t.name;
        // Header and payload must leave in a single write, so the number of writes equals the
        // number of frames.
        EXPECT_EQ(c.Writes, static_cast<int>(frames.size())) << t.name << ": one write per frame";
        for (const auto& f : frames)
            EXPECT_FALSE(f.Masked) << t.name << ": a server never masks";
    }
}

TEST(ConnectionFrames, FragmentedWritingOfTextAndStreams)
{
    MemoryConnection c;
    // The third argument tells whether the data continues an open message. With false the first
    // piece carries the opcode and the rest carry 0: seven letters by 3 give abc, def, g.
    c.DoWriteFragmented(std::string("abcdefg"), opText, false, 3);
    // With true the given opcode is not sent: even the first piece goes out with opcode 0.
    c.DoWriteFragmented(ToBytes("1234"), opBinary, true, 2);
    c.DoWriteFragmented(ToBytes("12"), opBinary, false, 5); // fits one piece
    EXPECT_EQ(Describe(c.Written()),
              (std::vector<std::string>{"1 abc", "0 def", "fin 0 g", "0 12", "fin 0 34", "fin 2 12"}));
}

TEST(ConnectionFrames, ClientRoleMasksEveryFrameWithAFreshKey)
{
    MemoryConnection c;
    // Masking is what sets the client role apart here; without this call the connection writes as
    // a server, unmasked.
    c.SetMasked(true);
    c.WriteData(std::string("Hello"));
    c.WriteData(std::string("Hello"));
    const auto frames = c.Written();
    // The offsets below rely on there being two complete frames in Output.
    ASSERT_EQ(frames.size(), 2u);
    for (const auto& f : frames) {
        EXPECT_TRUE(f.Masked);
        EXPECT_EQ(ToText(f.Payload), "Hello");
    }
    // Each frame is 11 bytes: a two-byte header, a four-byte key and five bytes of payload. The
    // first key is at 2 to 5, and the second at 11 + 2 = 13 to 16. The texts are equal, so only
    // the keys can make the frames differ.
    const Bytes key1(c.Output.begin() + 2, c.Output.begin() + 6);
    const Bytes key2(c.Output.begin() + 13, c.Output.begin() + 17);
    EXPECT_NE(key1, key2);
}

TEST(ConnectionFrames, WritesBeforeTheHandshakeOrBinaryOnHixie76SendNothing)
{
    MemoryConnection notYet;
    // Stands for a connection whose handshake has not finished. The write is dropped silently,
    // without an exception.
    notYet.SetEnabled(false);
    notYet.WriteData(std::string("x"));
    EXPECT_TRUE(notYet.Output.empty());
    MemoryConnection hixie;
    hixie.SetSpecification(spHixie76);
    hixie.WriteData(ToBytes("x"));
    EXPECT_TRUE(hixie.Output.empty()) << "binary is never sent on a Hixie-76 connection";
}

TEST(ConnectionFrames, AFailedWriteRaisesErrorWritingMessage)
{
    MemoryConnection c;
    c.FailWrites = true;
    try {
        c.WriteData(std::string("x"));
        // FAIL leaves the test at once, so a write that returns normally cannot pass unnoticed.
        FAIL() << "no exception";
    } catch (const TqelWSException& e) {
        // The raised text puts a fixed prefix before the reason the socket gave. Failed
        // compression uses the same prefix, so callers meet one form for both.
        EXPECT_STREQ(e.what(), "Error writing message socket gone.");
    }
}

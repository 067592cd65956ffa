// A Hixie-76 connection over in-memory bytes: messages, the close answer, what this dialect does
// not send (binary, pings, close frames) and the bound on a frame being gathered.
#include "MemoryConnection.h"

#include <gtest/gtest.h>

using namespace qel;
using namespace qel::test;
using namespace std::string_literals;

namespace {

// Puts the in-memory connection straight into the Hixie-76 dialect, with transport and
// specification both set, so that a test can feed frames at once without a handshake.
struct HixieConnection : MemoryConnection {
    HixieConnection()
    {
        SetTransport(trpHixie76);
        SetSpecification(spHixie76);
    }
};

} // namespace

TEST(Hixie76Connection, TextFramesBecomeMessagesDecodedWithReplacementCharacters)
{
    HixieConnection c;
    c.SetValidateUTF8(true); // not applied to this dialect
    // Feed returns the text of a raised exception, so "" means that none was raised. The last
    // frame holds c0 80, which is not valid UTF-8: each of the two bytes becomes one replacement
    // character, ef bf bd.
    EXPECT_EQ(c.Feed(ToBytes("\x00" "abc\xff\x00" "d\xff\x00\xff\x00\xc0\x80\xff"s)), "");
    EXPECT_EQ(c.Events, (std::vector<std::string>{"message:abc", "message:d", "message:",
                                                  "message:\xef\xbf\xbd\xef\xbf\xbd"}));
    EXPECT_EQ(c.Logged.front(), "1:abc");
    EXPECT_FALSE(c.Disconnected());
    EXPECT_TRUE(c.Output.empty());
}

TEST(Hixie76Connection, PeerCloseIsAnsweredAndTheConnectionStaysOpen)
{
    HixieConnection c;
    EXPECT_EQ(c.Feed(FromHex("ff")), "");
    EXPECT_TRUE(c.Output.empty()) << "the byte after 0xFF decides";
    EXPECT_EQ(c.Feed(FromHex("00")), "");
    EXPECT_EQ(Hex(c.Output), "ff 00");
    EXPECT_FALSE(c.Disconnected());
    EXPECT_FALSE(c.PeerDropped);
    // This dialect's close carries no code, so the value stays 0 even after the close was
    // answered.
    EXPECT_EQ(c.CloseCode(), 0u);
    EXPECT_EQ(c.Feed(ToBytes("\x00" "still here\xff"s)), "");
    EXPECT_EQ(c.Events, std::vector<std::string>{"message:still here"});
}

TEST(Hixie76Connection, OnlyTextIsWrittenEachFrameInOneWrite)
{
    // The argument type picks the overload: a std::string is written as text, Bytes as binary.
    // Piece size and stream position change nothing, as each text leaves as one finished frame.
    struct Case {
        const char* name;
        std::function<void(HixieConnection&)> write;
        std::string hex;
    } cases[] = {
        {"text", [](HixieConnection& c) { c.WriteData("hi"s); }, "00 68 69 ff"},
        {"text in pieces is still one frame", [](HixieConnection& c) { c.WriteData("hi"s, 1, stmNone); },
         "00 68 69 ff"},
        {"streamed text", [](HixieConnection& c) { c.WriteData("hi"s, 0, stmFirst); }, "00 68 69 ff"},
        {"binary", [](HixieConnection& c) { c.WriteData(ToBytes("hi")); }, ""},
        {"ping", [](HixieConnection& c) { c.Ping("hi"); }, ""},
    };
    for (const auto& t : cases) {
        HixieConnection c;
        t.write(c);
        EXPECT_EQ(Hex(c.Output), t.hex) << t.name;
        // Counting the writes shows that the frame is not sent in parts, which the joined output
        // alone would hide.
        EXPECT_EQ(c.Writes, t.hex.empty() ? 0 : 1) << t.name;
    }
}

TEST(Hixie76Connection, PingSendsNothingButIsRecorded)
{
    HixieConnection c;
    c.Ping("p");
    EXPECT_TRUE(c.Output.empty());
    EXPECT_NE(c.FirstPing(), TqelDateTime{});
    EXPECT_EQ(c.LastPing(), c.FirstPing());
    EXPECT_TRUE(c.PendingPings().empty()) << "no pong will come";
}

TEST(Hixie76Connection, CloseAndDisconnectDropTheSocketWithoutAFrame)
{
    // A code passed by the caller has no place on the wire and is not kept either: CloseCode()
    // stays 0 after 4000 and 1001.
    const std::function<void(HixieConnection&)> calls[] = {
        [](HixieConnection& c) { c.Close(); },
        [](HixieConnection& c) { c.Close(4000); },
        [](HixieConnection& c) { c.Disconnect(); },
        [](HixieConnection& c) { c.Disconnect(1001); },
    };
    for (const auto& call : calls) {
        HixieConnection c;
        call(c);
        EXPECT_TRUE(c.Output.empty());
        EXPECT_TRUE(c.PeerDropped);
        EXPECT_TRUE(c.Disconnected());
        EXPECT_EQ(c.CloseCode(), 0u);
    }
}

TEST(Hixie76Connection, TextPastTheMaximumDropsTheSocketAndRaisesMessageTooBig)
{
    HixieConnection c;
    c.SetMaxMessageSize(10);
    // Exactly ten bytes still pass. The trailing 00 opens a second text, so the next call goes on
    // with it and its eleventh byte, "A", exceeds the bound.
    EXPECT_EQ(c.Feed(ToBytes("\x00" "0123456789\xff\x00"s)), "");
    EXPECT_EQ(c.Feed(ToBytes("0123456789A"s)), "Message too big");
    EXPECT_EQ(c.Events, std::vector<std::string>{"message:0123456789"});
    EXPECT_TRUE(c.Output.empty()) << "no close frame exists for this";
    EXPECT_TRUE(c.PeerDropped);
    EXPECT_EQ(c.CloseCode(), 0u);

    HixieConnection quiet;
    quiet.SetMaxMessageSize(1);
    // Silences the exception only; the socket is dropped all the same.
    quiet.SetRaiseDisconnectExceptions(false);
    EXPECT_EQ(quiet.Feed(ToBytes("\x00" "ab"s)), "");
    EXPECT_TRUE(quiet.PeerDropped);
}

TEST(Hixie76Connection, TheHandshakeStartsAFreshReader)
{
    HixieConnection c;
    c.Feed(ToBytes("\x00" "half"s));
    // While the connection is disabled, the empty Feed runs the handshake step instead of reading
    // frames, and that replaces the reader holding "half".
    c.SetEnabled(false);
    c.Feed({}); // the handshake step (none in this class) and a reset
    c.SetEnabled(true);
    // A reader still in the half frame would deliver "halfmore" and then "y".
    c.Feed(ToBytes("more\xff" "A\x00" "y\xff"s));
    // A fresh reader skips "more" as stray bytes, takes ff with the "A" behind it as a pair
    // without meaning, and then reads "y".
    EXPECT_EQ(c.Events, std::vector<std::string>{"message:y"});
}

// The Hixie-76 codec on its own: frame bytes written, frames read from every kind of input, in
// every split, and the bound on a frame being gathered.
#include "qelWebSocket_Hixie76.h"
#include "ChunkedRead.h"
#include "FrameTestSupport.h"

#include <gtest/gtest.h>

using namespace qel;
using namespace qel::test;
using namespace std::string_literals;

namespace {

// Payload is dereferenced for hxText alone, the one event whose text is wanted. The switch has no
// default, so a compiler can warn when an event is added; the "?" is for values outside the list.
std::string Describe(const TqelHixie76ReadResult& r)
{
    switch (r.Event) {
    case hxNone: return "none";
    case hxText: return "text " + ToText(*r.Payload);
    case hxClose: return "close";
    case hxError: return "error " + std::string(r.Error);
    }
    return "?";
}

// Feeds the chunks in order and describes every completed item; stops at an error.
std::vector<std::string> Read(TqelHixie76Reader& reader, const Bytes& wire, const std::vector<std::size_t>& cuts = {})
{
    // `cuts` are offsets into `wire`. hxNone tells the helper that no item is complete yet,
    // hxError that it must stop.
    return qel::test::ReadInChunks<TqelHixie76ReadResult>(reader, wire, cuts, hxNone, hxError,
                                             [](const TqelHixie76ReadResult& r) { return Describe(r); });
}

} // namespace

TEST(Hixie76Codec, FramesAreWrittenByteForByte)
{
    // An empty `hex` means that nothing is written, which is the result for every kind other than
    // text and close. A text goes out unescaped between 00 and ff, so "hi" becomes 00 68 69 ff; a
    // close is ff 00 whatever text is passed.
    struct Case {
        std::string text;
        std::int32_t kind;
        std::string hex;
    } cases[] = {
        {"hi", kHixie76TextKind, "00 68 69 ff"},
        {"", kHixie76TextKind, "00 ff"},
        {"\xc3\xa9", kHixie76TextKind, "00 c3 a9 ff"},
        {"", kHixie76CloseKind, "ff 00"},
        {"ignored", kHixie76CloseKind, "ff 00"},
        {"x", 0, ""},
        {"x", 2, ""},
        {"x", 8, ""},
        {"x", -1, ""},
    };
    for (const auto& t : cases)
        EXPECT_EQ(Hex(BuildHixie76Frame(t.text, t.kind)), t.hex) << "kind " << t.kind << " " << t.text;
}

TEST(Hixie76Codec, ReaderTakesTextsClosesAndSkipsStrayBytes)
{
    // The literals are broken after \x00 because a hex escape takes all hex digits that follow:
    // "\x00abc" would be one escape. The s suffix keeps the zero bytes, at which a plain C string
    // would end.
    struct Case {
        const char* name;
        std::string wire;
        std::vector<std::string> items;
        TqelHixie76ReaderState after;
    } cases[] = {
        {"two texts", "\x00" "abc\xff\x00" "d\xff"s, {"text abc", "text d"}, hsBetweenFrames},
        {"close", "\xff\x00"s, {"close"}, hsBetweenFrames},
        {"reading goes on after a close", "\xff\x00\x00" "x\xff"s, {"close", "text x"}, hsBetweenFrames},
        {"empty text", "\x00\xff"s, {"text "}, hsBetweenFrames},
        {"stray bytes between frames", "xy\n\x00" "a\xff\x80\x7f"s, {"text a"}, hsBetweenFrames},
        {"the byte after 0xFF is taken even when not 0x00", "\xff" "A\x00" "b\xff"s, {"text b"}, hsBetweenFrames},
        {"a second 0xFF is that byte", "\xff\xff\x00" "c\xff"s, {"text c"}, hsBetweenFrames},
        {"0x00 inside a text is text", "\x00" "a\x00" "b\xff"s, {"text a\0b"s}, hsBetweenFrames},
        {"bytes are not checked as UTF-8", "\x00\xc0\x80\xff"s, {"text \xc0\x80"}, hsBetweenFrames},
        {"an open text waits", "\x00" "ab"s, {}, hsInText},
        {"a last 0xFF waits for the next byte", "\x00" "a\xff\xff"s, {"text a"}, hsAfterFF},
        {"nothing", ""s, {}, hsBetweenFrames},
    };
    for (const auto& t : cases) {
        TqelHixie76Reader reader;
        EXPECT_EQ(Read(reader, ToBytes(t.wire)), t.items) << t.name;
        // The state tells apart inputs with equal items: a closed text followed by a lone 0xFF
        // gives the same "text a" but leaves the reader in hsAfterFF.
        EXPECT_EQ(reader.State(), t.after) << t.name;
        EXPECT_FALSE(reader.Failed()) << t.name;
    }
}

TEST(Hixie76Codec, SplitAtEveryByteGivesTheSameItems)
{
    // In order: stray "junk", a text, a close, an empty text, a text with a two-byte character, a
    // stray 7f, the pair ff 41 that yields nothing, a text and a close. The cuts therefore fall
    // inside every kind of input.
    const Bytes wire = ToBytes("junk\x00" "Hello\xff\xff\x00\x00\xff\x00" "caf\xc3\xa9\xff\x7f\xff" "A"
                               "\x00" "after\xff\xff\x00"s);
    TqelHixie76Reader once;
    const auto whole = Read(once, wire);
    // Pins the list itself; otherwise the splits below could all agree with a wrong result.
    ASSERT_EQ(whole, (std::vector<std::string>{"text Hello", "close", "text ", "text caf\xc3\xa9", "text after",
                                               "close"}));
    // Starts at 1 and ends before size(), so neither chunk is empty.
    for (std::size_t cut = 1; cut < wire.size(); ++cut) {
        TqelHixie76Reader reader;
        ASSERT_EQ(Read(reader, wire, {cut}), whole) << "cut at " << cut;
    }
    std::vector<std::size_t> everyByte;
    for (std::size_t i = 1; i < wire.size(); ++i)
        everyByte.push_back(i);
    TqelHixie76Reader reader;
    EXPECT_EQ(Read(reader, wire, everyByte), whole) << "one byte at a time";
}

TEST(Hixie76Codec, CloseSplitBetweenItsTwoBytesIsStillAClose)
{
    TqelHixie76Reader reader;
    TqelHixie76ReadResult r;
    const Bytes first = FromHex("ff"), second = FromHex("00");
    // Put returns the number of bytes it took. The lone 0xFF is consumed without an event, so the
    // reader's state must carry it over to the next call.
    EXPECT_EQ(reader.Put(first, r), 1u);
    EXPECT_EQ(r.Event, hxNone);
    EXPECT_EQ(reader.State(), hsAfterFF);
    EXPECT_EQ(reader.Put(second, r), 1u);
    EXPECT_EQ(r.Event, hxClose);
}

TEST(Hixie76Codec, TextPastTheBoundFailsBeforeItEndsAndStaysFailed)
{
    // The bound counts text bytes, not the 00 and ff around them. With 3, "abc" passes and the
    // fourth byte fails at once, before any end marker. With 0 only empty texts pass, and a
    // negative bound refuses "a" in the same way.
    struct Case {
        std::int64_t max;
        std::string wire;
        std::vector<std::string> items;
    } cases[] = {
        {3, "\x00" "abc\xff"s, {"text abc"}},
        {3, "\x00" "abcd"s, {"error Message too big"}},
        {3, "\x00" "ab\xff\x00" "abcd\xff"s, {"text ab", "error Message too big"}},
        {0, "\x00\xff\xff\x00"s, {"text ", "close"}},
        {0, "\x00" "a"s, {"error Message too big"}},
        {-5, "\x00" "a"s, {"error Message too big"}},
    };
    for (const auto& t : cases) {
        const Bytes wire = ToBytes(t.wire);
        // Cut 0 stands for the uncut wire; the result must not depend on where the data was split.
        for (std::size_t cut = 0; cut < wire.size(); ++cut) {
            TqelHixie76Reader reader(t.max);
            EXPECT_EQ(Read(reader, wire, cut ? std::vector<std::size_t>{cut} : std::vector<std::size_t>{}), t.items)
                << "max " << t.max << " cut " << cut;
        }
    }
    TqelHixie76Reader reader(2);
    TqelHixie76ReadResult r;
    const Bytes wire = ToBytes("\x00" "abc"s), more = ToBytes("\xff\x00" "x\xff"s);
    reader.Put(wire, r);
    ASSERT_EQ(r.Event, hxError);
    EXPECT_EQ(reader.Gathered(), 0u) << "the refused bytes are let go";
    // A failed reader takes no more bytes and reports the same error again, although the new input
    // holds a complete text.
    EXPECT_EQ(reader.Put(more, r), 0u);
    EXPECT_EQ(Describe(r), "error Message too big");
}

TEST(Hixie76Codec, GatheredCountsTheOpenFrameOnly)
{
    TqelHixie76Reader reader;
    TqelHixie76ReadResult r;
    // The first chunk leaves four bytes gathered, as the opening 00 is not counted.
    const Bytes open = ToBytes("\x00" "abcd"s), end = ToBytes("e\xff\x00" "x"s);
    reader.Put(open, r);
    EXPECT_EQ(reader.Gathered(), 4u);
    // Put stops behind the first complete item: it takes "e" and ff and leaves 00 and "x". The
    // caller has to pass the rest again, as subspan(2) does below.
    EXPECT_EQ(reader.Put(end, r), 2u);
    ASSERT_EQ(r.Event, hxText);
    EXPECT_EQ(ToText(*r.Payload), "abcde");
    EXPECT_EQ(reader.Gathered(), 0u);
    reader.Put(std::span(end).subspan(2), r);
    EXPECT_EQ(reader.Gathered(), 1u);
}

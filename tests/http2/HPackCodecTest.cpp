// HPACK pieces and bounds: integers at their edges, Huffman strings and their errors, every
// decoding error, the header-list bound, table eviction and size updates on both sides.
#include "qelHTTP2_HPACK.h"
#include "qelHTTP2_HPACK_Huffman.h"
#include "support/HexBytes.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace qel;
using namespace qel::test;

namespace {

std::string Describe(const TqelHTTP2HeaderList& list)
{
    std::string out;
    for (const auto& f : list)
        out += f.Name + "=" + f.Value + (f.Sensitive ? " (sensitive)" : "") + "\n";
    return out;
}

Bytes Encoded(TqelHTTP2_HPACK& encoder, const TqelHTTP2HeaderList& headers)
{
    Bytes out;
    encoder.Encode(headers, out);
    return out;
}

// A literal without indexing, new name, both strings plain.
Bytes PlainLiteral(const std::string& name, const std::string& value)
{
    Bytes out{0x00};
    TqelHTTP2_HPACK::EncodeString(name, h2huNever, out);
    TqelHTTP2_HPACK::EncodeString(value, h2huNever, out);
    return out;
}

} // namespace

// ---- Integers (RFC 7541 section 5.1) ---------------------------------------------------------

TEST(HPackInteger, ReadsEdgesAndRefusesOverflowAndEndlessPadding)
{
    struct Case {
        const char* hex;
        int prefix;
        TqelHPackReadStatus status;
        std::uint32_t value;
    } cases[] = {
        {"1e", 5, hprsDone, 30},
        {"1f 00", 5, hprsDone, 31},
        {"1f 9a 0a", 5, hprsDone, 1337},
        {"1f 9a", 5, hprsNeedMore, 0},
        {"", 7, hprsNeedMore, 0},
        {"7f 80 ff ff ff 07", 7, hprsDone, 2147483647},   // the largest value taken
        {"7f 81 ff ff ff 07", 7, hprsInvalid, 0},         // one more
        {"7f ff ff ff ff 0f", 7, hprsInvalid, 0},         // far past 2^31 - 1
        {"7f 80 80 80 80 00", 7, hprsDone, 127},          // five zero continuation octets
        {"7f 80 80 80 80 80 00", 7, hprsInvalid, 0},      // a sixth is refused...
        {"7f 80 80 80 80 80", 7, hprsInvalid, 0},         // ...before the run ends
        {"0f 80 80 80", 4, hprsNeedMore, 0},
    };
    for (const auto& c : cases) {
        const Bytes bytes = FromHex(c.hex);
        std::size_t pos = 0;
        std::uint32_t value = 0;
        EXPECT_EQ(TqelHTTP2_HPACK::ReadInteger(bytes, pos, c.prefix, value), c.status) << c.hex;
        if (c.status == hprsDone) {
            EXPECT_EQ(value, c.value) << c.hex;
            EXPECT_EQ(pos, bytes.size()) << c.hex;
        } else {
            EXPECT_EQ(pos, 0u) << "a read that did not finish moved on: " << c.hex;
        }
    }
}

TEST(HPackInteger, EveryPrefixRoundTripsAroundItsBoundaries)
{
    for (int prefix = 4; prefix <= 7; ++prefix) {
        const std::uint32_t max = (1u << prefix) - 1;
        for (std::uint32_t v : {0u, max - 1, max, max + 1, max + 127, max + 128, 16383u, 2147483647u}) {
            Bytes out;
            TqelHTTP2_HPACK::EncodeInteger(v, 0, prefix, out);
            EXPECT_EQ(out.size() == 1, v < max) << prefix << " " << v;
            std::size_t pos = 0;
            std::uint32_t back = 0;
            ASSERT_EQ(TqelHTTP2_HPACK::ReadInteger(out, pos, prefix, back), hprsDone) << prefix << " " << v;
            EXPECT_EQ(back, v);
            // The flag bits above the prefix stay out of the value.
            out[0] |= static_cast<std::uint8_t>(0xff << prefix);
            pos = 0;
            ASSERT_EQ(TqelHTTP2_HPACK::ReadInteger(out, pos, prefix, back), hprsDone);
            EXPECT_EQ(back, v);
        }
    }
}

// ---- Huffman strings (RFC 7541 section 5.2) --------------------------------------------------

TEST(HPackHuffman, EveryOctetRoundTripsAndLengthsAgree)
{
    std::string all;
    for (int c = 0; c < 256; ++c)
        all += static_cast<char>(c);
    for (const std::string& text : {all, std::string("www.example.com"), std::string(), std::string(1000, '\xff')}) {
        Bytes coded;
        HuffmanEncode(text, coded);
        EXPECT_EQ(coded.size(), HuffmanEncodedLength(text));
        std::string back;
        EXPECT_EQ(HuffmanDecode(coded, back), "");
        EXPECT_EQ(back, text);
    }
}

TEST(HPackHuffman, StrategyIfSmallerCodesOnlyWhenStrictlyShorter)
{
    struct Case {
        const char* text;
        TqelHPackHuffmanStrategy strategy;
        const char* hex;
    } cases[] = {
        {"a", h2huIfSmaller, "01 61"},                     // 5 bits take one octet, as plain
        {"no-cache", h2huIfSmaller, "86 a8 eb 10 64 9c bf"}, // 6 octets instead of 8
        {"no-cache", h2huNever, "08 6e 6f 2d 63 61 63 68 65"},
        {"a", h2huAlways, "81 1f"},
        {"", h2huAlways, "80"},
    };
    for (const auto& c : cases) {
        Bytes out;
        TqelHTTP2_HPACK::EncodeString(c.text, c.strategy, out);
        EXPECT_EQ(Hex(out), c.hex) << c.text << " " << int(c.strategy);
    }
}

TEST(HPackHuffman, BadCodesAndPaddingAreRefused)
{
    struct Case {
        const char* hex;
        std::string_view error;
    } cases[] = {
        {"1e", kHPackErrInvalidPadding},           // "a" then the bits 110
        {"1f ff", kHPackErrPaddingTooLong},        // "a" then eight 1-bits
        {"ff", kHPackErrPaddingTooLong},           // nothing but 8 bits of padding
        {"ff ff ff fc", kHPackErrHuffmanEOS},       // EOS (30 1-bits) and two bits more
        {"1f ff ff ff ff", kHPackErrHuffmanEOS},    // "a", then EOS inside the string
        {"fe", kHPackErrPaddingTooLong},           // 8 bits cut short of a 10-bit code
        {"00", kHPackErrInvalidPadding},           // "0", then 000
        {"1f", ""},                                // "a" and 3 bits of padding
        {"", ""},
    };
    for (const auto& c : cases) {
        std::string out;
        EXPECT_EQ(HuffmanDecode(FromHex(c.hex), out), c.error) << c.hex;
    }
}

// ---- Decoding errors -------------------------------------------------------------------------

TEST(HPackDecoder, MalformedBlocksAreCompressionErrors)
{
    struct Case {
        const char* name;
        Bytes block;
        std::string_view error;
    } cases[] = {
        {"index 0", FromHex("80"), kHPackErrItemNotFound},
        {"dynamic index on an empty table", FromHex("be"), kHPackErrItemNotFound},
        {"name index past both tables", FromHex("7f 01 01 61"), kHPackErrItemNotFound},
        {"index beyond 2^31 - 1", FromHex("ff ff ff ff ff 0f"), kHPackErrInvalidInteger},
        {"size update after a field", FromHex("82 3f e1 1f"), kHPackErrTableUpdateNotAllowed},
        {"size update above the advertised limit", FromHex("3f e2 1f"), kHPackErrTableSizeLimit},
        {"empty name", FromHex("40 00 01 61"), kHPackErrEmptyName},
        {"ends inside an integer", FromHex("82 ff"), kHPackErrBlockTruncated},
        {"ends inside a string", FromHex("41 05 61 62"), kHPackErrBlockTruncated},
        {"ends after a new name's flag octet", FromHex("00"), kHPackErrBlockTruncated},
        {"Huffman padding of zeros", FromHex("00 81 1e 00"), kHPackErrInvalidPadding},
        {"Huffman EOS", FromHex("00 01 61 84 ff ff ff ff"), kHPackErrHuffmanEOS},
        {"string length past 2^31 - 1", FromHex("00 7f ff ff ff ff 0f"), kHPackErrInvalidInteger},
    };
    for (const auto& c : cases) {
        TqelHTTP2_HPACK decoder;
        TqelHTTP2HeaderList headers;
        const auto r = decoder.Decode(c.block, headers);
        EXPECT_EQ(r.Status, hpdsFailed) << c.name;
        EXPECT_EQ(r.Error, c.error) << c.name;
        EXPECT_EQ(r.ToHTTP2Error(), (TqelHTTP2Error{h2erCOMPRESSION_ERROR, h2errGO_AWAY, 0, std::string(c.error)}))
            << c.name;
        // A failed decoder stays failed: its table can no longer be trusted.
        EXPECT_EQ(decoder.Decode(FromHex("82"), headers).Status, hpdsFailed) << c.name;
    }
}

TEST(HPackDecoder, SizeUpdatesAtTheStartOfABlockAreTaken)
{
    TqelHTTP2_HPACK decoder;
    TqelHTTP2HeaderList headers;
    ASSERT_EQ(decoder.Decode(FromHex("40 01 61 01 62"), headers).Status, hpdsOK); // a=b into the table
    EXPECT_EQ(decoder.DynamicTableLength(), 1u);
    // 0 then 4096: the first empties the table, the field after them is indexed statically.
    auto r = decoder.Decode(FromHex("20 3f e1 1f 82"), headers);
    ASSERT_EQ(r.Status, hpdsOK) << r.Error;
    EXPECT_EQ(Describe(headers), ":method=GET\n");
    EXPECT_EQ(decoder.DynamicTableLength(), 0u);
    EXPECT_EQ(decoder.DynamicTableSize(), 4096u);
    // The limit is what this side advertised; a larger one lets larger updates through.
    decoder.SetDynamicTableSizeLimit(8192);
    EXPECT_EQ(decoder.Decode(FromHex("3f e1 3f"), headers).Status, hpdsOK);
    EXPECT_EQ(decoder.DynamicTableSize(), 8192u);
}

// A string is refused on its length alone, before its octets arrive, so a peer cannot make the
// decoder hold more than the bound.
TEST(HPackDecoder, OversizedStringsAreRefusedBeforeTheirOctets)
{
    struct Case {
        std::size_t maxString, maxList, length;
        TqelHPackDecodeStatus status;
    } cases[] = {
        {1048576, 4 * 1048576, 1048577, hpdsFailed}, // the string bound
        {1048576, 4 * 1048576, 1048576, hpdsOK},     // at the bound: waits for its octets
        {1048576, 1000, 1001, hpdsFailed},           // no string longer than the whole list bound
    };
    for (const auto& c : cases) {
        TqelHTTP2_HPACK decoder;
        decoder.SetMaxStringLength(c.maxString);
        decoder.SetMaxHeaderListSize(c.maxList);
        Bytes head{0x00, 0x01, 'x'};
        TqelHTTP2_HPACK::EncodeInteger(c.length, 0, 7, head);
        TqelHTTP2HeaderList headers;
        decoder.BeginBlock();
        const auto r = decoder.DecodeFragment(head, headers);
        EXPECT_EQ(r.Status, c.status) << c.length;
        if (c.status == hpdsFailed) {
            EXPECT_EQ(r.Error, kHPackErrStringTooLong);
        }
        EXPECT_LE(decoder.PendingSize(), head.size());
    }
}

TEST(HPackDecoder, ListPastItsBoundIsDroppedWhileTheTableKeepsInStep)
{
    TqelHTTP2_HPACK decoder;
    decoder.SetMaxHeaderListSize(100);
    // Three fields of 32 + 2 + 10 = 44 octets each, all added to the table.
    Bytes block;
    for (const char* name : {"a1", "a2", "a3"}) {
        block.push_back(0x40);
        TqelHTTP2_HPACK::EncodeString(name, h2huNever, block);
        TqelHTTP2_HPACK::EncodeString("0123456789", h2huNever, block);
    }
    TqelHTTP2HeaderList headers;
    auto r = decoder.Decode(block, headers);
    EXPECT_EQ(r.Status, hpdsListTooLarge);
    EXPECT_EQ(r.Error, kHPackErrHeaderListTooLarge);
    EXPECT_TRUE(headers.empty());
    EXPECT_EQ(decoder.DynamicTableLength(), 3u);
    // The next block refers to those entries and decodes.
    r = decoder.Decode(FromHex("be bf"), headers);
    EXPECT_EQ(r.Status, hpdsOK);
    EXPECT_EQ(Describe(headers), "a3=0123456789\na2=0123456789\n");
}

TEST(HPackDecoder, NeverIndexedFieldsComeOutSensitive)
{
    TqelHTTP2_HPACK decoder;
    TqelHTTP2HeaderList headers;
    ASSERT_EQ(decoder.Decode(FromHex("1008 7061 7373 776f 7264 0673 6563 7265 74 1f 08 01 78"), headers).Status, hpdsOK);
    EXPECT_EQ(Describe(headers), "password=secret (sensitive)\nauthorization=x (sensitive)\n");
    EXPECT_EQ(decoder.DynamicTableLength(), 0u);
}

// ---- Dynamic table ---------------------------------------------------------------------------

TEST(HPackTable, EvictsOldestAndEmptiesForAnEntryLargerThanTheTable)
{
    TqelHTTP2_DynamicTable table;
    table.SetMaxTableSize(100);
    table.AddItem("a", std::string(17, 'x')); // 50
    table.AddItem("b", std::string(17, 'x')); // 50: full
    table.AddItem("c", std::string(7, 'x'));  // 40: "a" goes
    ASSERT_EQ(table.Count(), 2u);
    EXPECT_EQ(table.Item(0).Name, "c");
    EXPECT_EQ(table.Item(1).Name, "b");
    EXPECT_EQ(table.UsedSize(), 90u);
    table.SetMaxTableSize(45); // "b" goes
    ASSERT_EQ(table.Count(), 1u);
    EXPECT_EQ(table.UsedSize(), 40u);
    // RFC 7541 section 4.4: larger than the maximum empties the table and is not added.
    table.AddItem("d", std::string(100, 'x'));
    EXPECT_EQ(table.Count(), 0u);
    EXPECT_EQ(table.UsedSize(), 0u);
    table.SetMaxTableSize(4096);
    table.AddItem("e", std::string(5000 - 33, 'x'));
    EXPECT_EQ(table.Count(), 0u);
}

TEST(HPackTable, IndicesCoverStaticThenDynamicEntries)
{
    TqelHTTP2_HeaderTable table;
    EXPECT_EQ(table.GetItem(0), nullptr);
    ASSERT_NE(table.GetItem(48), nullptr);
    EXPECT_EQ(table.GetItem(48)->Name, "proxy-authenticate");
    EXPECT_EQ(table.GetItem(61)->Name, "www-authenticate");
    EXPECT_EQ(table.GetItem(62), nullptr);
    table.DynamicTable().AddItem("x-old", "1");
    table.DynamicTable().AddItem("x-new", "2");
    EXPECT_EQ(table.GetItem(62)->Name, "x-new");
    EXPECT_EQ(table.GetItem(63)->Name, "x-old");
    EXPECT_EQ(table.GetItem(64), nullptr);

    struct Case {
        TqelHTTP2_TableEntry field;
        std::int64_t index;
        bool full;
    } cases[] = {
        {{":method", "POST"}, 3, true},
        {{":method", "PUT"}, 2, false},         // first static name match
        {{"x-old", "1"}, 63, true},
        {{"x-old", "2"}, 63, false},
        {{"date", "x"}, 33, false},
        {{"X-Old", "1"}, -1, false},             // exact, case-sensitive
        {{"accept-encoding", "gzip, deflate"}, 16, true},
    };
    for (const auto& c : cases) {
        bool full = !c.full;
        EXPECT_EQ(table.GetBestMatchingIndex(c.field, full), c.index) << c.field.Name << " " << c.field.Value;
        EXPECT_EQ(full, c.full) << c.field.Name;
    }
}

// ---- Encoder ---------------------------------------------------------------------------------

TEST(HPackEncoder, RepresentationsFollowTheFieldAndTheTable)
{
    TqelHTTP2_HPACK encoder;
    EXPECT_EQ(Hex(Encoded(encoder, {{":status", "200"}})), "88");
    const Bytes contentType = Encoded(encoder, {{"content-type", "text/html"}});
    ASSERT_FALSE(contentType.empty());
    EXPECT_EQ(contentType[0], 0x5f); // incremental indexing, static name 31
    ASSERT_NE(encoder.HeaderTable().GetItem(62), nullptr);
    EXPECT_EQ(encoder.HeaderTable().GetItem(62)->Value, "text/html");
    EXPECT_EQ(Hex(Encoded(encoder, {{"content-type", "text/html"}})), "be");
    // Sensitive: never indexed and kept out of the table.
    EXPECT_EQ(Hex(Encoded(encoder, {{"authorization", "x", true}})), "1f 08 01 78");
    // Even a field the static table holds whole.
    EXPECT_EQ(Hex(Encoded(encoder, {{":authority", "", true}})), "11 00");
    EXPECT_EQ(encoder.DynamicTableLength(), 1u);
    // Too large for the table: without indexing.
    const Bytes large = Encoded(encoder, {{"x-large", std::string(5000, 'q')}});
    EXPECT_EQ(large[0], 0x00);
    EXPECT_EQ(encoder.DynamicTableLength(), 1u);
}

TEST(HPackEncoder, TheSameListTwiceIsIndexedOnlyTheSecondTime)
{
    const TqelHTTP2HeaderList response = {{":status", "200"},
                                          {"server", "qelWebSockets 4.5.3"},
                                          {"content-type", "text/html; charset=utf-8"},
                                          {"content-length", "1234"},
                                          {"cache-control", "no-cache"}};
    TqelHTTP2_HPACK encoder, decoder;
    for (int round = 0; round < 2; ++round) {
        encoder.AdjustTableSize();
        const Bytes block = Encoded(encoder, response);
        if (round == 1) {
            ASSERT_EQ(block.size(), response.size());
            for (auto octet : block)
                EXPECT_GE(octet, 0x80);
        }
        TqelHTTP2HeaderList headers;
        ASSERT_EQ(decoder.Decode(block, headers).Status, hpdsOK);
        EXPECT_EQ(Describe(headers), Describe(response));
    }
}

// A lowered limit applies at the next block; a table 90 % full grows to the peer's limit, and
// halves once it is there.
TEST(HPackEncoder, TableSizeStepsAreSignalledAndFollowedByTheDecoder)
{
    TqelHTTP2_HPACK encoder, decoder;
    decoder.SetDynamicTableSizeLimit(8192);
    TqelHTTP2HeaderList headers;
    auto send = [&](const TqelHTTP2HeaderList& list) {
        encoder.AdjustTableSize();
        const Bytes block = Encoded(encoder, list);
        EXPECT_EQ(decoder.Decode(block, headers).Status, hpdsOK);
        EXPECT_EQ(Describe(headers), Describe(list));
        EXPECT_EQ(decoder.DynamicTableSize(), encoder.DynamicTableSize());
        EXPECT_EQ(decoder.DynamicTableUsedSize(), encoder.DynamicTableUsedSize());
        return block;
    };
    // 38 fields of 32 + 4 + 64 = 100 octets fill 3800 of 4096 (over 90 %).
    TqelHTTP2HeaderList fill;
    for (int i = 0; i < 38; ++i)
        fill.push_back({"x-" + std::to_string(10 + i), std::string(64, 'v')});
    send(fill);
    EXPECT_EQ(encoder.DynamicTableSize(), 4096u);

    encoder.SetDynamicTableSizeLimit(8192);
    EXPECT_EQ(Hex(send({{":method", "GET"}})).substr(0, 8), "3f e1 3f"); // grows to 8192
    EXPECT_EQ(encoder.DynamicTableSize(), 8192u);

    TqelHTTP2HeaderList more;
    for (int i = 0; i < 40; ++i)
        more.push_back({"y-" + std::to_string(10 + i), std::string(64, 'v')});
    send(more); // 7800 of 8192
    EXPECT_EQ(Hex(send({{":method", "GET"}})).substr(0, 8), "3f e1 1f"); // halves to 4096
    EXPECT_EQ(encoder.DynamicTableSize(), 4096u);

    encoder.SetDynamicTableSizeLimit(0);
    EXPECT_EQ(Hex(send({{"x-after", "1"}})).substr(0, 2), "20");
    EXPECT_EQ(encoder.DynamicTableLength(), 0u);
    EXPECT_EQ(encoder.DynamicTableSize(), 0u);
}

TEST(HPackEncoder, ShrinkAndGrowBeforeABlockSendsTheMinimumThenTheFinalSize)
{
    TqelHTTP2_HPACK encoder;
    encoder.SetDynamicTableSize(0);
    encoder.SetDynamicTableSize(4096);
    EXPECT_EQ(Hex(Encoded(encoder, {{":method", "GET"}})), "20 3f e1 1f 82");
    EXPECT_EQ(Hex(Encoded(encoder, {{":method", "GET"}})), "82");
}

TEST(HPackEncoder, APeerLimitBeyondTheCapStopsAtTheCap)
{
    TqelHTTP2_HPACK encoder;
    encoder.SetDynamicTableSizeLimit(0xffffffffu);
    TqelHTTP2HeaderList fill;
    for (int round = 0; round < 50; ++round) {
        fill.clear();
        for (int i = 0; i < 40; ++i)
            fill.push_back({"z-" + std::to_string(round) + "-" + std::to_string(i), std::string(64, 'v')});
        encoder.AdjustTableSize();
        Encoded(encoder, fill);
        EXPECT_LE(encoder.DynamicTableSize(), kHPackMaxEncoderTableSize);
        EXPECT_LE(encoder.DynamicTableUsedSize(), kHPackMaxEncoderTableSize);
    }
}

// A typical browser request through encoder and decoder, fragment by fragment at every cut.
TEST(HPackDecoder, BrowserRequestDecodesAlikeInEveryTwoFragmentCut)
{
    const TqelHTTP2HeaderList request = {
        {":method", "GET"},
        {":authority", "127.0.0.1:8443"},
        {":scheme", "https"},
        {":path", "/RTCMultiConnection-VideoConferencing.html"},
        {"sec-ch-ua", "\"Chromium\";v=\"120\", \"Not?A_Brand\";v=\"24\""},
        {"user-agent", "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0 Safari/537.36"},
        {"accept", "text/html,application/xhtml+xml,application/xml;q=0.9,image/avif,image/webp,*/*;q=0.8"},
        {"accept-encoding", "gzip, deflate, br"},
        {"accept-language", "en-US,en;q=0.9"},
        {"cookie", "a=1; b=\xc3\xa9t\xc3\xa9"},
    };
    TqelHTTP2_HPACK encoder;
    const Bytes block = Encoded(encoder, request);
    for (std::size_t cut = 0; cut <= block.size(); ++cut) {
        TqelHTTP2_HPACK decoder;
        TqelHTTP2HeaderList headers;
        decoder.BeginBlock();
        const std::span<const std::uint8_t> all(block);
        ASSERT_EQ(decoder.DecodeFragment(all.first(cut), headers).Status, hpdsOK) << cut;
        ASSERT_EQ(decoder.DecodeFragment(all.subspan(cut), headers).Status, hpdsOK) << cut;
        ASSERT_EQ(decoder.EndBlock().Status, hpdsOK) << cut;
        EXPECT_EQ(Describe(headers), Describe(request)) << cut;
        EXPECT_EQ(decoder.DynamicTableUsedSize(), encoder.DynamicTableUsedSize());
    }
    // One octet at a time.
    TqelHTTP2_HPACK decoder;
    TqelHTTP2HeaderList headers;
    decoder.BeginBlock();
    for (std::size_t i = 0; i < block.size(); ++i)
        ASSERT_EQ(decoder.DecodeFragment(std::span<const std::uint8_t>(&block[i], 1), headers).Status, hpdsOK);
    ASSERT_EQ(decoder.EndBlock().Status, hpdsOK);
    EXPECT_EQ(Describe(headers), Describe(request));
}

TEST(HPackDecoder, PlainLiteralsKeepTheirOctets)
{
    // Octets that are not UTF-8 come out as they were sent.
    TqelHTTP2_HPACK decoder;
    TqelHTTP2HeaderList headers;
    ASSERT_EQ(decoder.Decode(PlainLiteral("x-raw", std::string("\xff\xfe\x00z", 4)), headers).Status, hpdsOK);
    ASSERT_EQ(headers.size(), 1u);
    EXPECT_EQ(headers[0].Value, std::string("\xff\xfe\x00z", 4));
}

// A peer that floods a block with fields: past the bound nothing more is kept, however long the
// block goes on, and the decoder holds no octets of it afterwards.
TEST(HPackDecoder, AFloodOfFieldsKeepsNothingPastTheBound)
{
    TqelHTTP2_HPACK decoder;
    const Bytes flood(1 << 20, 0x82);
    TqelHTTP2HeaderList headers;
    decoder.BeginBlock();
    for (std::size_t at = 0; at < flood.size(); at += 16384) {
        ASSERT_EQ(decoder.DecodeFragment(std::span(flood).subspan(at, 16384), headers).Status, hpdsOK);
        EXPECT_LE(headers.size() * (7 + 3 + kHPackEntryOverhead), kHPackDefaultMaxHeaderListSize);
        EXPECT_EQ(decoder.PendingSize(), 0u);
    }
    EXPECT_EQ(decoder.EndBlock().Status, hpdsListTooLarge);
    EXPECT_TRUE(headers.empty());
    EXPECT_EQ(headers.capacity(), 0u);
    // The next block is read as usual.
    EXPECT_EQ(decoder.Decode(FromHex("82"), headers).Status, hpdsOK);
    EXPECT_EQ(headers.size(), 1u);
}

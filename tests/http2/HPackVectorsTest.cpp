// RFC 7541 Appendix C: every example decoded, the dynamic table after each block, and the
// examples this encoder's choices reproduce encoded byte for byte.
#include "qelHTTP2_HPACK.h"
#include "support/HexBytes.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace qel;
using namespace qel::test;

namespace {

struct Block {
    std::string hex;
    TqelHTTP2HeaderList headers;
    TqelHTTP2HeaderList table; // newest first
    std::size_t tableSize;
};

// The blocks of a sequence share one dynamic table, so their order matters. In C.3 the octet be in
// the second block is index 62, the first place after the 61 static entries, and it means the
// :authority field that the first block added.
struct Sequence {
    const char* name;
    std::size_t maxTableSize;
    TqelHPackHuffmanStrategy strategy;
    bool encodes; // this encoder's choices give the same octets
    std::vector<Block> blocks;
};

const TqelHTTP2HeaderList kRequest1 = {
    {":method", "GET"}, {":scheme", "http"}, {":path", "/"}, {":authority", "www.example.com"}};
const TqelHTTP2HeaderList kRequest2 = {{":method", "GET"},
                                       {":scheme", "http"},
                                       {":path", "/"},
                                       {":authority", "www.example.com"},
                                       {"cache-control", "no-cache"}};
const TqelHTTP2HeaderList kRequest3 = {{":method", "GET"},
                                       {":scheme", "https"},
                                       {":path", "/index.html"},
                                       {":authority", "www.example.com"},
                                       {"custom-key", "custom-value"}};
// At a limit of 4096 nothing is evicted here: cache-control adds 13 + 8 + 32 = 53 and custom-key
// adds 10 + 12 + 32 = 54, which takes the size from 57 to 110 and then 164.
const TqelHTTP2HeaderList kRequestTable1 = {{":authority", "www.example.com"}};
const TqelHTTP2HeaderList kRequestTable2 = {{"cache-control", "no-cache"}, {":authority", "www.example.com"}};
const TqelHTTP2HeaderList kRequestTable3 = {
    {"custom-key", "custom-value"}, {"cache-control", "no-cache"}, {":authority", "www.example.com"}};

const std::string kDate1 = "Mon, 21 Oct 2013 20:13:21 GMT";
const std::string kDate2 = "Mon, 21 Oct 2013 20:13:22 GMT";
const std::string kLocation = "https://www.example.com";
const std::string kCookie = "foo=ASDJKHQKBZXOQWEOPIUAXQWEOIU; max-age=3600; version=1";
const TqelHTTP2HeaderList kResponse1 = {
    {":status", "302"}, {"cache-control", "private"}, {"date", kDate1}, {"location", kLocation}};
const TqelHTTP2HeaderList kResponse2 = {
    {":status", "307"}, {"cache-control", "private"}, {"date", kDate1}, {"location", kLocation}};
const TqelHTTP2HeaderList kResponse3 = {{":status", "200"},       {"cache-control", "private"},
                                        {"date", kDate2},         {"location", kLocation},
                                        {"content-encoding", "gzip"}, {"set-cookie", kCookie}};
// The four entries take 63 + 65 + 52 + 42 = 222 of the 256 octets these sequences allow, so the
// next insertion already has to evict.
const TqelHTTP2HeaderList kResponseTable1 = {
    {"location", kLocation}, {"date", kDate1}, {"cache-control", "private"}, {":status", "302"}};
// Adding the 42 octets of the new :status would make 264, so the oldest entry, :status 302 with
// the same size, goes and the total is 222 again.
const TqelHTTP2HeaderList kResponseTable2 = {
    {":status", "307"}, {"location", kLocation}, {"date", kDate1}, {"cache-control", "private"}};
// Three insertions push out all the older entries. The new date evicts cache-control (235),
// content-encoding evicts the old date (222), and set-cookie with its 98 octets evicts location
// and then :status 307, because 257 is still one above the limit. That leaves 98 + 52 + 65 = 215.
const TqelHTTP2HeaderList kResponseTable3 = {{"set-cookie", kCookie}, {"content-encoding", "gzip"}, {"date", kDate2}};

// The sequences with and without Huffman coding share their expected fields and tables, because
// entry sizes are counted on the plain strings and not on the coded octets. A third value of true
// marks a field as sensitive: in C.2.3 it gives the never-indexed form, which leaves the table
// empty.
const std::vector<Sequence> kSequences = {
    {"C.2.1 literal with indexing", 4096, h2huNever, true,
     {{"400a 6375 7374 6f6d 2d6b 6579 0d63 7573 746f 6d2d 6865 6164 6572",
       {{"custom-key", "custom-header"}},
       {{"custom-key", "custom-header"}},
       55}}},
    {"C.2.2 literal without indexing", 4096, h2huNever, false,
     {{"040c 2f73 616d 706c 652f 7061 7468", {{":path", "/sample/path"}}, {}, 0}}},
    {"C.2.3 literal never indexed", 4096, h2huNever, true,
     {{"1008 7061 7373 776f 7264 0673 6563 7265 74", {{"password", "secret", true}}, {}, 0}}},
    {"C.2.4 indexed field", 4096, h2huNever, true, {{"82", {{":method", "GET"}}, {}, 0}}},
    {"C.3 requests without Huffman", 4096, h2huNever, true,
     {{"8286 8441 0f77 7777 2e65 7861 6d70 6c65 2e63 6f6d", kRequest1, kRequestTable1, 57},
      {"8286 84be 5808 6e6f 2d63 6163 6865", kRequest2, kRequestTable2, 110},
      {"8287 85bf 400a 6375 7374 6f6d 2d6b 6579 0c63 7573 746f 6d2d 7661 6c75 65", kRequest3, kRequestTable3,
       164}}},
    {"C.4 requests with Huffman", 4096, h2huAlways, true,
     {{"8286 8441 8cf1 e3c2 e5f2 3a6b a0ab 90f4 ff", kRequest1, kRequestTable1, 57},
      {"8286 84be 5886 a8eb 1064 9cbf", kRequest2, kRequestTable2, 110},
      {"8287 85bf 4088 25a8 49e9 5ba9 7d7f 8925 a849 e95b b8e8 b4bf", kRequest3, kRequestTable3, 164}}},
    {"C.5 responses without Huffman", 256, h2huNever, true,
     {{"4803 3330 3258 0770 7269 7661 7465 611d 4d6f 6e2c 2032 3120 4f63 7420 3230 3133 2032 303a 3133 3a32 "
       "3120 474d 546e 1768 7474 7073 3a2f 2f77 7777 2e65 7861 6d70 6c65 2e63 6f6d",
       kResponse1, kResponseTable1, 222},
      {"4803 3330 37c1 c0bf", kResponse2, kResponseTable2, 222},
      {"88c1 611d 4d6f 6e2c 2032 3120 4f63 7420 3230 3133 2032 303a 3133 3a32 3220 474d 54c0 5a04 677a 6970 "
       "7738 666f 6f3d 4153 444a 4b48 514b 425a 584f 5157 454f 5049 5541 5851 5745 4f49 553b 206d 6178 2d61 "
       "6765 3d33 3630 303b 2076 6572 7369 6f6e 3d31",
       kResponse3, kResponseTable3, 215}}},
    {"C.6 responses with Huffman", 256, h2huAlways, true,
     {{"4882 6402 5885 aec3 771a 4b61 96d0 7abe 9410 54d4 44a8 2005 9504 0b81 66e0 82a6 2d1b ff6e 919d 29ad "
       "1718 63c7 8f0b 97c8 e9ae 82ae 43d3",
       kResponse1, kResponseTable1, 222},
      {"4883 640e ffc1 c0bf", kResponse2, kResponseTable2, 222},
      {"88c1 6196 d07a be94 1054 d444 a820 0595 040b 8166 e084 a62d 1bff c05a 839b d9ab 77ad 94e7 821d d7f2 "
       "e6c7 b335 dfdf cd5b 3960 d5af 2708 7f36 72c1 ab27 0fb5 291f 9587 3160 65c0 03ed 4ee5 b106 3d50 07",
       kResponse3, kResponseTable3, 215}}},
};

// Copies the entries from position 0 upwards. The expected tables are written newest first, so
// position 0 has to be the entry added last.
TqelHTTP2HeaderList TableOf(const TqelHTTP2_HPACK& hpack)
{
    TqelHTTP2HeaderList entries;
    const auto& table = hpack.HeaderTable().DynamicTable();
    for (std::size_t p = 0; p < table.Count(); ++p)
        entries.push_back(table.Item(p));
    return entries;
}

// Comparing this text instead of the lists makes a mismatch print as readable lines, and it brings
// the order of the fields and the sensitive mark into the comparison.
std::string Describe(const TqelHTTP2HeaderList& list)
{
    std::string out;
    for (const auto& f : list)
        out += f.Name + "=" + f.Value + (f.Sensitive ? " (sensitive)" : "") + "\n";
    return out;
}

void ExpectTable(const TqelHTTP2_HPACK& hpack, const Block& block, const std::string& where)
{
    EXPECT_EQ(Describe(TableOf(hpack)), Describe(block.table)) << where;
    EXPECT_EQ(hpack.DynamicTableUsedSize(), block.tableSize) << where;
}

} // namespace

TEST(HPackVectors, Rfc7541AppendixCDecodesWithItsTableStates)
{
    for (const auto& seq : kSequences) {
        // A new decoder for each sequence starts with an empty table, and it is then kept for all
        // blocks of that sequence because later blocks refer to entries added by earlier ones.
        TqelHTTP2_HPACK decoder;
        decoder.SetDynamicTableSize(seq.maxTableSize);
        for (std::size_t i = 0; i < seq.blocks.size(); ++i) {
            const auto& block = seq.blocks[i];
            const std::string where = std::string(seq.name) + " block " + std::to_string(i + 1);
            TqelHTTP2HeaderList headers;
            const auto r = decoder.Decode(FromHex(block.hex), headers);
            // A failed decode ends the test here: the table would no longer be in the state the
            // following blocks build on, and their failures would say nothing new.
            ASSERT_EQ(r.Status, hpdsOK) << where << ": " << r.Error;
            EXPECT_EQ(Describe(headers), Describe(block.headers)) << where;
            ExpectTable(decoder, block, where);
        }
    }
}

TEST(HPackVectors, Rfc7541AppendixCEncodesByteForByte)
{
    for (const auto& seq : kSequences) {
        if (!seq.encodes)
            continue;
        TqelHTTP2_HPACK encoder;
        encoder.SetHuffmanStrategy(seq.strategy);
        encoder.SetDynamicTableSize(seq.maxTableSize);
        // The examples begin after the size is known to both sides: no size update in front.
        std::vector<std::uint8_t> discard;
        encoder.Encode({}, discard);
        for (std::size_t i = 0; i < seq.blocks.size(); ++i) {
            const auto& block = seq.blocks[i];
            const std::string where = std::string(seq.name) + " block " + std::to_string(i + 1);
            std::vector<std::uint8_t> out;
            const std::size_t written = encoder.Encode(block.headers, out);
            // The vector starts empty, so the returned count has to equal its whole size.
            EXPECT_EQ(written, out.size()) << where;
            // The expected octets go through FromHex and back, so the grouping of the digits in
            // the table above plays no part.
            EXPECT_EQ(Hex(out), Hex(FromHex(block.hex))) << where;
            // The encoder's table must match as well as its octets, since a peer decoding them
            // builds the same table and later indexes point into it.
            ExpectTable(encoder, block, where);
        }
    }
}

// The same blocks cut into fragments at every position give the same fields and tables.
TEST(HPackVectors, FragmentsCutAtEveryOctetDecodeAlike)
{
    for (const auto& seq : kSequences) {
        for (const auto& block : seq.blocks) {
            const Bytes wire = FromHex(block.hex);
            for (std::size_t cut = 0; cut <= wire.size(); ++cut) {
                // The second cut moves in steps of a fifth of the block to limit the number of
                // runs. For the 20 octets of the first C.3 block the step is 4, so a cut at 0 is
                // paired with 0, 4, 8, 12, 16 and 20. Equal cuts and cuts at either end give empty
                // fragments, which must be accepted too.
                for (std::size_t second = cut; second <= wire.size(); second += std::max<std::size_t>(1, wire.size() / 5)) {
                    TqelHTTP2_HPACK decoder;
                    decoder.SetDynamicTableSize(seq.maxTableSize);
                    // Bring the table to the state this block expects by decoding what came before.
                    TqelHTTP2HeaderList headers;
                    for (const auto& earlier : seq.blocks) {
                        // Comparing addresses finds the current block, which works because both
                        // loops refer to elements of the same vector.
                        if (&earlier == &block)
                            break;
                        ASSERT_EQ(decoder.Decode(FromHex(earlier.hex), headers).Status, hpdsOK);
                    }
                    // The replayed blocks left their fields here; without clearing, they would be
                    // compared with the fields of this block.
                    headers.clear();
                    decoder.BeginBlock();
                    const std::span<const std::uint8_t> all(wire);
                    // A fragment may end in the middle of an integer or a string and must still
                    // report hpdsOK. The fields of all three calls gather in the same list.
                    EXPECT_EQ(decoder.DecodeFragment(all.subspan(0, cut), headers).Status, hpdsOK);
                    EXPECT_EQ(decoder.DecodeFragment(all.subspan(cut, second - cut), headers).Status, hpdsOK);
                    EXPECT_EQ(decoder.DecodeFragment(all.subspan(second), headers).Status, hpdsOK);
                    // Once the last octet is in, no unfinished field may be left waiting.
                    EXPECT_EQ(decoder.PendingSize(), 0u);
                    EXPECT_EQ(decoder.EndBlock().Status, hpdsOK);
                    const std::string where = std::string(seq.name) + " cut at " + std::to_string(cut) + " and " +
                                              std::to_string(second);
                    EXPECT_EQ(Describe(headers), Describe(block.headers)) << where;
                    ExpectTable(decoder, block, where);
                }
            }
        }
    }
}

TEST(HPackVectors, Rfc7541AppendixC1Integers)
{
    // A value that does not fit below the all-ones prefix continues in groups of seven bits,
    // lowest first. For 1337 with 5 bits the prefix holds 31 (1f) and 1306 remains: 1306 mod 128
    // is 26, sent as 9a with the continuation bit, and 1306 / 128 is 10, sent as 0a. With 8 bits,
    // 42 fits in one octet.
    struct Case {
        std::uint32_t value;
        int prefix;
        const char* hex;
    } cases[] = {{10, 5, "0a"}, {1337, 5, "1f 9a 0a"}, {42, 8, "2a"}};
    for (const auto& c : cases) {
        std::vector<std::uint8_t> out;
        TqelHTTP2_HPACK::EncodeInteger(c.value, 0, c.prefix, out);
        EXPECT_EQ(Hex(out), c.hex) << c.value;
        std::size_t pos = 0;
        std::uint32_t back = 0;
        EXPECT_EQ(TqelHTTP2_HPACK::ReadInteger(out, pos, c.prefix, back), hprsDone);
        EXPECT_EQ(back, c.value);
        // The position must stop right behind the integer, because the next part of a field is
        // read from there.
        EXPECT_EQ(pos, out.size());
    }
}

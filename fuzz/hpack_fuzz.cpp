// libFuzzer target for the HPACK decoder. The first byte picks the decoder's bounds and the
// re-encoding strategy; the rest is a run of header blocks, each a 2-byte big-endian length and
// that many octets (the rest when fewer remain). Besides not crashing it checks that:
// - a block decodes alike whole and in fragments cut where the input says (status, fields,
//   dynamic table);
// - the table stays within its maximum, the maximum within the advertised limit (or the initial
//   4096), a kept list within its bound, and an unfinished field within twice the string bound;
// - every list decoded is encoded again (a connection's encoder, table kept across blocks) and
//   decodes to the same fields, sensitive ones included, with both tables in step;
// - every decoded name and value Huffman-codes and decodes back to itself.
#include "qelHTTP2_HPACK.h"
#include "qelHTTP2_HPACK_Huffman.h"
#include "qelHTTP2_HeaderList.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

namespace {

using qel::TqelHTTP2_HPACK;
using qel::TqelHTTP2HeaderList;

void Check(bool aCondition)
{
    if (!aCondition)
        std::abort();
}

struct Settings {
    std::size_t MaxHeaderListSize;
    std::size_t TableSizeLimit;
    qel::TqelHPackHuffmanStrategy Strategy;
    std::uint8_t CutStep;
};

void Configure(TqelHTTP2_HPACK& aHpack, const Settings& aSettings)
{
    aHpack.SetMaxHeaderListSize(aSettings.MaxHeaderListSize);
    aHpack.SetDynamicTableSizeLimit(aSettings.TableSizeLimit);
}

void CheckBounds(const TqelHTTP2_HPACK& aHpack, const Settings& aSettings)
{
    Check(aHpack.DynamicTableUsedSize() <= aHpack.DynamicTableSize());
    Check(aHpack.PendingSize() <= 2 * aSettings.MaxHeaderListSize + 16);
}

void CheckHuffman(const TqelHTTP2HeaderList& aHeaders)
{
    for (const auto& field : aHeaders) {
        for (const std::string* text : {&field.Name, &field.Value}) {
            std::vector<std::uint8_t> coded;
            qel::HuffmanEncode(*text, coded);
            Check(coded.size() == qel::HuffmanEncodedLength(*text));
            std::string back;
            Check(qel::HuffmanDecode(coded, back).empty() && back == *text);
        }
    }
}

// The block in fragments cut every aStep octets (aStep 0: whole).
qel::TqelHPackDecodeResult DecodeInFragments(TqelHTTP2_HPACK& aHpack, std::span<const std::uint8_t> aBlock,
                                             std::size_t aStep, TqelHTTP2HeaderList& aHeaders, const Settings& aSettings)
{
    aHeaders.clear();
    aHpack.BeginBlock();
    while (!aBlock.empty()) {
        const std::size_t n = aStep == 0 ? aBlock.size() : std::min(aStep, aBlock.size());
        const auto r = aHpack.DecodeFragment(aBlock.first(n), aHeaders);
        CheckBounds(aHpack, aSettings);
        if (r.Status == qel::hpdsFailed)
            return r;
        aBlock = aBlock.subspan(n);
    }
    return aHpack.EndBlock();
}

bool SameTables(const TqelHTTP2_HPACK& a, const TqelHTTP2_HPACK& b)
{
    const auto& ta = a.HeaderTable().DynamicTable();
    const auto& tb = b.HeaderTable().DynamicTable();
    if (ta.Count() != tb.Count() || ta.UsedSize() != tb.UsedSize() || ta.MaxTableSize() != tb.MaxTableSize())
        return false;
    for (std::size_t i = 0; i < ta.Count(); ++i)
        if (!(ta.Item(i) == tb.Item(i)))
            return false;
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* aData, std::size_t aSize)
{
    if (aSize < 1)
        return 0;
    const Settings settings{
        (aData[0] & 1) ? qel::kHPackDefaultMaxHeaderListSize : 200,
        (aData[0] & 2) ? 256u : qel::kHPackDefaultTableSize,
        static_cast<qel::TqelHPackHuffmanStrategy>((aData[0] >> 2) % 3),
        static_cast<std::uint8_t>(aData[0] >> 4),
    };
    std::span<const std::uint8_t> rest(aData + 1, aSize - 1);

    TqelHTTP2_HPACK whole, pieces, encoder, redecoder;
    for (auto* hpack : {&whole, &pieces, &redecoder})
        Configure(*hpack, settings);
    // The encoder writes for a peer that advertised the same limit.
    encoder.SetDynamicTableSizeLimit(settings.TableSizeLimit);
    encoder.SetHuffmanStrategy(settings.Strategy);
    redecoder.SetMaxHeaderListSize(1u << 30);

    while (!rest.empty() && !whole.Failed()) {
        std::size_t length = rest[0] << 8;
        if (rest.size() > 1)
            length |= rest[1];
        rest = rest.subspan(std::min<std::size_t>(2, rest.size()));
        const auto block = rest.first(std::min(length, rest.size()));
        rest = rest.subspan(block.size());

        TqelHTTP2HeaderList a, b;
        const auto ra = whole.Decode(block, a);
        const auto rb = DecodeInFragments(pieces, block, settings.CutStep + 1, b, settings);
        Check(ra.Status == rb.Status && ra.Error == rb.Error);
        CheckBounds(whole, settings);
        // The table starts at the protocol's 4096; only updates are held to the limit.
        Check(whole.DynamicTableSize() <= std::max(settings.TableSizeLimit, qel::kHPackDefaultTableSize));
        if (ra.Status == qel::hpdsFailed) {
            Check(!ra.Error.empty());
            break;
        }
        Check(SameTables(whole, pieces));
        Check(a == b);
        if (ra.Status == qel::hpdsListTooLarge) {
            Check(a.empty());
            continue;
        }
        std::size_t listSize = 0;
        for (const auto& field : a) {
            Check(!field.Name.empty());
            listSize += field.Size();
        }
        Check(listSize <= settings.MaxHeaderListSize);
        CheckHuffman(a);
        (void)qel::CheckHeaderList(a, qel::h2frServerRead);

        encoder.AdjustTableSize();
        std::vector<std::uint8_t> again;
        encoder.Encode(a, again);
        TqelHTTP2HeaderList back;
        const auto rr = redecoder.Decode(again, back);
        Check(rr.Status == qel::hpdsOK);
        Check(back == a);
        Check(SameTables(encoder, redecoder));
    }
    return 0;
}

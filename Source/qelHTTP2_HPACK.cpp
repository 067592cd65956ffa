/*
 * Compresses and restores HTTP/2 header lists with HPACK (RFC 7541). Decoding goes from BeginBlock
 * through one or more DecodeFragment calls to EndBlock; each complete representation is parsed,
 * applied to the dynamic table and appended to the list, and an incomplete tail waits in FPending.
 * Encoding writes pending table size updates first and then each field as an index or a literal.
 * Both halves work on the same FHeaderTable, so one object should serve one direction of a
 * connection. Blocks must be handled in the order they are sent, since each one depends on the
 * table left by those before it.
 */
#include "qelHTTP2_HPACK.h"

#include "qelHTTP2_HPACK_Huffman.h"

#include <algorithm>

namespace qel {

// One field representation or size update (RFC 7541 section 6) as read from the block.
struct TqelHTTP2_HPACK::Representation {
    enum Kind : std::uint8_t { Indexed, Literal, SizeUpdate };
    Kind Form = Indexed;
    // The parser sets this and Sensitive but does not clear them, so every representation needs a
    // fresh object.
    bool AddToTable = false;
    bool Sensitive = false;
    std::uint32_t Index = 0; // the field's or the name's index; 0: a new name; the size of an update
    std::string Name;
    std::string Value;
};

// ---- Integers and strings --------------------------------------------------------------------

void TqelHTTP2_HPACK::EncodeInteger(std::uint64_t aValue, std::uint8_t aFlags, int aPrefixBits,
                                    std::vector<std::uint8_t>& aOut)
{
    // The largest value the prefix can hold marks a continued integer, so a value equal to it is
    // already written in the long form. With 5 bits the limit is 31: 30 takes one octet, 31 takes
    // the full prefix and a 0 octet.
    const std::uint64_t max = (1u << aPrefixBits) - 1;
    if (aValue < max) {
        aOut.push_back(static_cast<std::uint8_t>(aFlags | aValue));
        return;
    }
    aOut.push_back(static_cast<std::uint8_t>(aFlags | max));
    aValue -= max;
    // Seven bits per octet, lowest first, the top bit saying that more follow. 300 with a 5-bit
    // prefix leaves 269 after 31: 269 % 128 + 128 gives 141, then 2 ends it, and 31 + 13 + 2 * 128
    // is 300 again.
    while (aValue >= 128) {
        aOut.push_back(static_cast<std::uint8_t>(aValue % 128 + 128));
        aValue /= 128;
    }
    aOut.push_back(static_cast<std::uint8_t>(aValue));
}

void TqelHTTP2_HPACK::EncodeString(std::string_view aText, TqelHPackHuffmanStrategy aStrategy,
                                   std::vector<std::uint8_t>& aOut)
{
    // The coded length is needed before the text, as it is written in front of it; h2huNever skips
    // the counting pass.
    const std::size_t coded = aStrategy == h2huNever ? 0 : HuffmanEncodedLength(aText);
    // With h2huIfSmaller a tie goes to the plain form, which spares the receiver the Huffman
    // decoding.
    if (aStrategy == h2huAlways || (aStrategy == h2huIfSmaller && coded < aText.size())) {
        EncodeInteger(coded, 0x80, 7, aOut);
        HuffmanEncode(aText, aOut);
        return;
    }
    EncodeInteger(aText.size(), 0x00, 7, aOut);
    aOut.insert(aOut.end(), aText.begin(), aText.end());
}

// Reads the integer that EncodeInteger writes. aPos and aValue change only on hprsDone, so after
// hprsNeedMore the caller can try again from the same octet once more bytes are there.
TqelHPackReadStatus TqelHTTP2_HPACK::ReadInteger(std::span<const std::uint8_t> aBytes, std::size_t& aPos,
                                                 int aPrefixBits, std::uint32_t& aValue)
{
    if (aPos >= aBytes.size())
        return hprsNeedMore;
    const std::uint32_t max = (1u << aPrefixBits) - 1;
    std::uint64_t value = aBytes[aPos] & max;
    std::size_t at = aPos + 1;
    if (value == max) {
        // A value within 2^31 - 1 needs at most five continuation octets; a sixth is refused
        // even when it would add nothing, so zero-padded runs cannot go on forever.
        for (int shift = 0;; shift += 7) {
            if (at >= aBytes.size())
                return hprsNeedMore;
            const std::uint8_t b = aBytes[at++];
            // Summed in 64 bits: the fifth octet is shifted by 28 and could overflow 32 bits
            // before the range check below sees it.
            value += static_cast<std::uint64_t>(b & 0x7f) << shift;
            if (value > kHPackMaxInteger)
                return hprsInvalid;
            if ((b & 0x80) == 0)
                break;
            if (shift == 28)
                return hprsInvalid;
        }
    }
    aValue = static_cast<std::uint32_t>(value);
    aPos = at;
    return hprsDone;
}

// ---- Decoding --------------------------------------------------------------------------------

TqelHPackDecodeResult TqelHTTP2_HPACK::Fail(std::string_view aError)
{
    // Lasting: once a block fails, the table may differ from the sender's, and later blocks could
    // decode to wrong fields. BeginBlock does not clear it.
    FFailed = true;
    FError = aError;
    FPending.clear();
    return {hpdsFailed, aError};
}

TqelHPackDecodeResult TqelHTTP2_HPACK::Current() const
{
    if (FFailed)
        return {hpdsFailed, FError};
    return {};
}

TqelHTTP2_HPACK::Step TqelHTTP2_HPACK::ParseString(std::span<const std::uint8_t> aBytes, std::size_t& aPos,
                                                   std::string& aText)
{
    if (aPos >= aBytes.size())
        return stNeedMore;
    // The top bit is the Huffman flag and shares its octet with the 7-bit length, so it is read
    // before ReadInteger moves aPos on.
    const bool huffman = (aBytes[aPos] & 0x80) != 0;
    std::uint32_t length = 0;
    switch (ReadInteger(aBytes, aPos, 7, length)) {
    case hprsNeedMore: return stNeedMore;
    case hprsInvalid: FError = kHPackErrInvalidInteger; return stFailed;
    case hprsDone: break;
    }
    // Refused before its octets arrive, so an unfinished field never holds more than this.
    if (length > std::min(FMaxStringLength, FMaxHeaderListSize)) {
        FError = kHPackErrStringTooLong;
        return stFailed;
    }
    // aPos is at most the size after ReadInteger, so the subtraction cannot wrap. aPos may already
    // be past the length when stNeedMore is returned; DecodeFields then drops its working position
    // and parses the whole representation again.
    if (aBytes.size() - aPos < length)
        return stNeedMore;
    const auto octets = aBytes.subspan(aPos, length);
    aPos += length;
    aText.clear();
    if (!huffman) {
        aText.assign(octets.begin(), octets.end());
        return stDone;
    }
    // HuffmanDecode reports through its text: empty means success, anything else is the error.
    FError = HuffmanDecode(octets, aText);
    return FError.empty() ? stDone : stFailed;
}

TqelHTTP2_HPACK::Step TqelHTTP2_HPACK::ParseRepresentation(std::span<const std::uint8_t> aBytes, std::size_t& aPos,
                                                           Representation& aRep)
{
    // The caller guarantees at least one octet at aPos. The leading bits choose the form and the
    // rest of the octet starts the index. 0x82 is the indexed field 2; 0x44 is a literal to be
    // added to the table, its name taken from item 4 and its value following.
    const std::uint8_t first = aBytes[aPos];
    int prefix = 4;
    if (first & 0x80) {
        aRep.Form = Representation::Indexed;
        prefix = 7;
    } else if (first & 0x40) {
        aRep.Form = Representation::Literal;
        aRep.AddToTable = true;
        prefix = 6;
    } else if (first & 0x20) {
        aRep.Form = Representation::SizeUpdate;
        prefix = 5;
    } else {
        aRep.Form = Representation::Literal;
        // Covers both remaining literal forms, never indexed (0x10 set) and not indexed; each has
        // a 4-bit prefix and leaves the table alone.
        aRep.Sensitive = (first & 0x10) != 0;
    }
    switch (ReadInteger(aBytes, aPos, prefix, aRep.Index)) {
    case hprsNeedMore: return stNeedMore;
    case hprsInvalid: FError = kHPackErrInvalidInteger; return stFailed;
    case hprsDone: break;
    }
    if (aRep.Form != Representation::Literal)
        return stDone;
    // Index 0 means that the name itself is sent, ahead of the value.
    if (aRep.Index == 0) {
        const Step name = ParseString(aBytes, aPos, aRep.Name);
        if (name != stDone)
            return name;
    }
    return ParseString(aBytes, aPos, aRep.Value);
}

TqelHTTP2_HPACK::Step TqelHTTP2_HPACK::ApplyTableSizeUpdate(std::uint32_t aSize)
{
    // RFC 7541 section 4.2: only at the start of a block, and never above the advertised limit.
    if (!FDecoderAllowTableSizeUpdates) {
        FError = kHPackErrTableUpdateNotAllowed;
        return stFailed;
    }
    if (aSize > FDynamicTableSizeLimit) {
        FError = kHPackErrTableSizeLimit;
        return stFailed;
    }
    // Shrinking evicts entries, so it has to happen at this point of the block for later indexes
    // to match the sender's.
    FHeaderTable.DynamicTable().SetMaxTableSize(aSize);
    return stDone;
}

TqelHTTP2_HPACK::Step TqelHTTP2_HPACK::AppendField(TqelHTTP2_TableEntry&& aField, TqelHTTP2HeaderList& aHeaders)
{
    if (aField.Name.empty()) {
        FError = kHPackErrEmptyName;
        return stFailed;
    }
    FDecoderAllowTableSizeUpdates = false;
    // Past the bound the block is still decoded, so that the table stays in step, but nothing
    // more is kept.
    FDecoderHeaderListSize += aField.Size();
    // Happens once per block. The swap frees the memory of the fields gathered so far, which
    // clear() would keep allocated. EndBlock reports the condition, and the decoder remains usable
    // for the next block.
    if (FDecoderHeaderListSize > FMaxHeaderListSize && !FListTooLarge) {
        FListTooLarge = true;
        TqelHTTP2HeaderList().swap(aHeaders);
    }
    if (!FListTooLarge) {
        if (aHeaders.empty())
            aHeaders.reserve(16); // a typical request's fields without regrowing
        aHeaders.push_back(std::move(aField));
    }
    return stDone;
}

TqelHTTP2_HPACK::Step TqelHTTP2_HPACK::ApplyRepresentation(Representation& aRep, TqelHTTP2HeaderList& aHeaders)
{
    if (aRep.Form == Representation::SizeUpdate)
        return ApplyTableSizeUpdate(aRep.Index);
    TqelHTTP2_TableEntry field;
    if (aRep.Form == Representation::Indexed || aRep.Index != 0) {
        const TqelHTTP2_TableEntry* entry = FHeaderTable.GetItem(aRep.Index);
        // An index beyond both tables cannot be resolved, and the block fails as a whole.
        if (!entry) {
            FError = kHPackErrItemNotFound;
            return stFailed;
        }
        // Copied, not referenced: AddItem below may evict the very entry the name came from.
        field.Name = entry->Name;
        field.Value = aRep.Form == Representation::Indexed ? entry->Value : std::move(aRep.Value);
    } else {
        field.Name = std::move(aRep.Name);
        field.Value = std::move(aRep.Value);
    }
    field.Sensitive = aRep.Sensitive;
    // The table is updated before the list bound is looked at, so a field that is dropped from the
    // list still takes its place in the table. An empty name is not added, as AppendField is about
    // to refuse it.
    if (aRep.AddToTable && !field.Name.empty())
        FHeaderTable.DynamicTable().AddItem(field.Name, field.Value);
    return AppendField(std::move(field), aHeaders);
}

// Decodes whole representations; returns the octets they took.
std::size_t TqelHTTP2_HPACK::DecodeFields(std::span<const std::uint8_t> aBytes, TqelHTTP2HeaderList& aHeaders)
{
    std::size_t pos = 0;
    while (pos < aBytes.size()) {
        // Parsing moves at, and pos follows only when the representation has been applied. One
        // that is cut off therefore changes neither the table nor the list, and is not applied
        // twice when its rest arrives.
        std::size_t at = pos;
        Representation rep;
        Step step = ParseRepresentation(aBytes, at, rep);
        if (step == stNeedMore)
            break;
        if (step == stDone)
            step = ApplyRepresentation(rep, aHeaders);
        if (step == stFailed) {
            FFailed = true;
            break;
        }
        pos = at;
    }
    return pos;
}

// Must come before the first fragment of each block: it allows size updates again and restarts the
// list size count. The dynamic table is kept, since it spans blocks.
void TqelHTTP2_HPACK::BeginBlock()
{
    FDecoderAllowTableSizeUpdates = true;
    FListTooLarge = false;
    FDecoderHeaderListSize = 0;
    FPending.clear();
}

TqelHPackDecodeResult TqelHTTP2_HPACK::DecodeFragment(std::span<const std::uint8_t> aFragment,
                                                      TqelHTTP2HeaderList& aHeaders)
{
    if (FFailed)
        return Current();
    // With nothing left over, the fragment is decoded in place and just its unfinished tail is
    // copied. If 100 octets arrive and the last field starts at 90 but is incomplete, 10 are kept
    // for the next call.
    if (FPending.empty()) {
        const std::size_t used = DecodeFields(aFragment, aHeaders);
        if (FFailed)
            return Fail(FError);
        FPending.assign(aFragment.begin() + static_cast<std::ptrdiff_t>(used), aFragment.end());
        return {};
    }
    // The leftover and the new octets must be contiguous, as a representation may be split
    // anywhere, even inside an integer.
    FPending.insert(FPending.end(), aFragment.begin(), aFragment.end());
    const std::size_t used = DecodeFields(FPending, aHeaders);
    if (FFailed)
        return Fail(FError);
    FPending.erase(FPending.begin(), FPending.begin() + static_cast<std::ptrdiff_t>(used));
    return {};
}

TqelHPackDecodeResult TqelHTTP2_HPACK::EndBlock()
{
    if (FFailed)
        return Current();
    // Octets still waiting belong to a representation that will never be completed, so the whole
    // block is an error.
    if (!FPending.empty())
        return Fail(kHPackErrBlockTruncated);
    if (FListTooLarge)
        return {hpdsListTooLarge, kHPackErrHeaderListTooLarge};
    return {};
}

TqelHPackDecodeResult TqelHTTP2_HPACK::Decode(std::span<const std::uint8_t> aBlock, TqelHTTP2HeaderList& aHeaders)
{
    // The list is emptied here; callers of DecodeFragment pass their own list, which collects
    // fields across fragments.
    aHeaders.clear();
    BeginBlock();
    const auto r = DecodeFragment(aBlock, aHeaders);
    return r.Status == hpdsFailed ? r : EndBlock();
}

// ---- Encoding --------------------------------------------------------------------------------

void TqelHTTP2_HPACK::SetDynamicTableSize(std::size_t aValue)
{
    // Setting the present size again records nothing, so no needless update is sent.
    if (aValue == DynamicTableSize())
        return;
    const auto value = static_cast<std::int64_t>(aValue);
    // Remembered until the next Encode announces it. Going from 4096 to 1000 and back to 4096
    // leaves a minimum of 1000 and a final value of 4096, so the receiver evicts the same entries
    // as this table did.
    FTableSizeUpdateFinalValue = value;
    if (FTableSizeUpdateMinValue == -1 || FTableSizeUpdateMinValue > value)
        FTableSizeUpdateMinValue = value;
    // Applied at once, ahead of the announcement, so this must not be called while a block is
    // being encoded.
    FHeaderTable.DynamicTable().SetMaxTableSize(aValue);
}

// Fits the table to its use. Above the limit it shrinks to the limit; when more than nine tenths
// full it grows to the limit or, if already there, is halved to drop old entries. At 4096 with a
// limit of 4096, the threshold is 3686: 3700 octets in use bring it to 2048.
void TqelHTTP2_HPACK::AdjustTableSize()
{
    const std::size_t limit = std::min(FDynamicTableSizeLimit, kHPackMaxEncoderTableSize);
    const std::size_t size = DynamicTableSize();
    if (size > limit)
        SetDynamicTableSize(limit);
    else if (DynamicTableUsedSize() > size * 9 / 10)
        SetDynamicTableSize(size < limit ? limit : size / 2);
}

void TqelHTTP2_HPACK::EncodePendingSizeUpdates(std::vector<std::uint8_t>& aOut)
{
    // RFC 7541 section 4.2: the smallest size reached since the last block, then the final one.
    if (FTableSizeUpdateMinValue != -1 && FTableSizeUpdateMinValue != FTableSizeUpdateFinalValue)
        EncodeInteger(static_cast<std::uint64_t>(FTableSizeUpdateMinValue), 0x20, 5, aOut);
    if (FTableSizeUpdateFinalValue != -1)
        EncodeInteger(static_cast<std::uint64_t>(FTableSizeUpdateFinalValue), 0x20, 5, aOut);
    // Cleared so that the next block does not repeat the updates; -1 means none, because 0 is a
    // valid size.
    FTableSizeUpdateMinValue = -1;
    FTableSizeUpdateFinalValue = -1;
}

// Writes the shortest form the table allows: an index for a full match, otherwise a literal whose
// name is an index if one is known. The table changes in the same step as the receiver's will.
void TqelHTTP2_HPACK::EncodeField(const TqelHTTP2_TableEntry& aField, std::vector<std::uint8_t>& aOut)
{
    bool full = false;
    const std::int64_t index = FHeaderTable.GetBestMatchingIndex(aField, full);
    // A sensitive field stays a never-indexed literal even when the table holds it, so that
    // whoever passes it on keeps it out of tables too (RFC 7541 section 7.1.3).
    if (full && !aField.Sensitive) {
        EncodeInteger(static_cast<std::uint64_t>(index), 0x80, 7, aOut);
        return;
    }
    // A field larger than the whole table is sent without indexing, since adding it would empty
    // the table and store nothing.
    const bool addToTable = !aField.Sensitive && DynamicTableSize() >= aField.Size();
    const std::uint8_t flags = aField.Sensitive ? 0x10 : addToTable ? 0x40 : 0x00;
    // The 0x40 form leaves 6 bits for the name index, the 0x10 and 0x00 forms 4.
    const int prefix = addToTable ? 6 : 4;
    if (index > 0) {
        EncodeInteger(static_cast<std::uint64_t>(index), flags, prefix, aOut);
    } else {
        // Zero index bits under the flags announce that a name string follows.
        aOut.push_back(flags);
        EncodeString(aField.Name, FHuffmanStrategy, aOut);
    }
    // The name index is already written, so an eviction caused by this addition cannot change its
    // meaning.
    if (addToTable)
        FHeaderTable.DynamicTable().AddItem(aField.Name, aField.Value);
    EncodeString(aField.Value, FHuffmanStrategy, aOut);
}

std::size_t TqelHTTP2_HPACK::Encode(std::span<const TqelHTTP2_TableEntry> aHeaders, std::vector<std::uint8_t>& aOut)
{
    const std::size_t start = aOut.size();
    // Comes before any field, the one place where the decoder accepts size updates.
    EncodePendingSizeUpdates(aOut);
    for (const auto& field : aHeaders)
        EncodeField(field, aOut);
    // aOut is appended to, so the result counts just this block and not what the caller had there.
    return aOut.size() - start;
}

} // namespace qel

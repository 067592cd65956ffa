#pragma once
// HPACK (RFC 7541) without I/O: integer and string literals, the header-block decoder and the
// encoder with this system's choice of representations. One instance per direction of a
// connection: the reading side only decodes, the writing side only encodes, each with its own
// dynamic table.
//
//   TqelHTTP2HeaderList headers;
//   auto r = hpack.Decode(block, headers);     // or BeginBlock / DecodeFragment... / EndBlock
//   hpack.AdjustTableSize(); hpack.Encode(headers, out);
#include "qelHTTP2_HPACK_Table.h"
#include "qelHTTP2_Types.h"

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qel {

inline constexpr std::string_view kHPackErrInvalidInteger = "Invalid Integer.";
inline constexpr std::string_view kHPackErrStringTooLong = "Maximum string length exceeded";
inline constexpr std::string_view kHPackErrItemNotFound = "Table Header item not found.";
inline constexpr std::string_view kHPackErrTableUpdateNotAllowed = "Table update is not allowed.";
inline constexpr std::string_view kHPackErrTableSizeLimit = "Table size limit exceeded";
inline constexpr std::string_view kHPackErrEmptyName = "HPACK: field name cannot be empty.";
inline constexpr std::string_view kHPackErrBlockTruncated = "HPACK: header block ends inside a field.";
inline constexpr std::string_view kHPackErrHeaderListTooLarge = "HPACK: header list larger than the advertised limit.";

inline constexpr std::uint32_t kHPackMaxInteger = 2147483647;
inline constexpr std::size_t kHPackDefaultMaxStringLength = 1048576;
// Decoded list size (names, values and 32 octets per field), as the HTTP/1.1 head bound.
inline constexpr std::size_t kHPackDefaultMaxHeaderListSize = 64 * 1024;
// The encoder's table never grows past this, whatever size the peer allows.
inline constexpr std::size_t kHPackMaxEncoderTableSize = 64 * 1024;

enum TqelHPackHuffmanStrategy : std::uint8_t { h2huNever, h2huAlways, h2huIfSmaller };

enum TqelHPackReadStatus : std::uint8_t { hprsDone, hprsNeedMore, hprsInvalid };

enum TqelHPackDecodeStatus : std::uint8_t {
    hpdsOK,           // the fields so far (or the whole block) decoded
    hpdsListTooLarge, // the block decoded and the table is in step, but the list passed its bound
                      // and was dropped: refuse the request, the connection may go on
    hpdsFailed,       // a compression error: the connection ends with GOAWAY COMPRESSION_ERROR
};

struct TqelHPackDecodeResult {
    TqelHPackDecodeStatus Status = hpdsOK;
    std::string_view Error; // the fixed text, for hpdsListTooLarge and hpdsFailed
    // The connection error of a failed decode.
    TqelHTTP2Error ToHTTP2Error() const { return {h2erCOMPRESSION_ERROR, h2errGO_AWAY, 0, std::string(Error)}; }
};

class TqelHTTP2_HPACK {
public:
    // ---- Integers and string literals (RFC 7541 section 5) ----

    // Appends aValue with an aPrefixBits-bit prefix (4 to 7) under the flag bits aFlags.
    static void EncodeInteger(std::uint64_t aValue, std::uint8_t aFlags, int aPrefixBits, std::vector<std::uint8_t>& aOut);
    // Appends a string literal, Huffman-coded as the strategy says.
    static void EncodeString(std::string_view aText, TqelHPackHuffmanStrategy aStrategy, std::vector<std::uint8_t>& aOut);
    // Reads an integer whose prefix starts at aBytes[aPos]; on hprsDone aPos moves past it. A value
    // above 2147483647 is hprsInvalid.
    static TqelHPackReadStatus ReadInteger(std::span<const std::uint8_t> aBytes, std::size_t& aPos, int aPrefixBits,
                                           std::uint32_t& aValue);

    // ---- Decoding ----

    // Decodes a whole header block into aHeaders (cleared first).
    TqelHPackDecodeResult Decode(std::span<const std::uint8_t> aBlock, TqelHTTP2HeaderList& aHeaders);
    // A block in fragments, as HEADERS and CONTINUATION frames bring it: BeginBlock, then
    // DecodeFragment for each fragment (fields are appended as they complete; an unfinished
    // field's octets are held until the next fragment), then EndBlock. After hpdsFailed the
    // decoder stays failed.
    void BeginBlock();
    TqelHPackDecodeResult DecodeFragment(std::span<const std::uint8_t> aFragment, TqelHTTP2HeaderList& aHeaders);
    TqelHPackDecodeResult EndBlock();
    // Octets of an unfinished field held between fragments.
    std::size_t PendingSize() const { return FPending.size(); }
    bool Failed() const { return FFailed; }

    // ---- Encoding ----

    // Run before each block: when the table is more than 90 % full it grows to the peer's limit,
    // or, already there, halves; a limit the peer lowered applies at once. Changes are signalled
    // at the start of the next block.
    void AdjustTableSize();
    // Appends the header block for aHeaders, pending size updates first; returns the octets
    // written. Sensitive fields are never-indexed literals; others are indexed when the table
    // holds them whole, else literals added to the table when they fit it.
    std::size_t Encode(std::span<const TqelHTTP2_TableEntry> aHeaders, std::vector<std::uint8_t>& aOut);

    // ---- Settings and state ----

    // The dynamic table's maximum; on the encoding side a change is signalled in the next block.
    std::size_t DynamicTableSize() const { return FHeaderTable.MaxDynamicTableSize(); }
    void SetDynamicTableSize(std::size_t aValue);
    // The largest table the peer allows (SETTINGS_HEADER_TABLE_SIZE): the decoder refuses size
    // updates above the value this side advertised; the encoder grows its table up to the
    // peer's value (and never past kHPackMaxEncoderTableSize).
    std::size_t DynamicTableSizeLimit() const { return FDynamicTableSizeLimit; }
    void SetDynamicTableSizeLimit(std::size_t aValue) { FDynamicTableSizeLimit = aValue; }
    std::size_t DynamicTableLength() const { return FHeaderTable.DynamicTableLength(); }
    std::size_t DynamicTableUsedSize() const { return FHeaderTable.UsedDynamicTableSize(); }
    TqelHPackHuffmanStrategy HuffmanStrategy() const { return FHuffmanStrategy; }
    void SetHuffmanStrategy(TqelHPackHuffmanStrategy aValue) { FHuffmanStrategy = aValue; }
    // Longest string literal the decoder takes (also bounded by MaxHeaderListSize).
    std::size_t MaxStringLength() const { return FMaxStringLength; }
    void SetMaxStringLength(std::size_t aValue) { FMaxStringLength = aValue; }
    // Bound of a decoded list (SETTINGS_MAX_HEADER_LIST_SIZE counting).
    std::size_t MaxHeaderListSize() const { return FMaxHeaderListSize; }
    void SetMaxHeaderListSize(std::size_t aValue) { FMaxHeaderListSize = aValue; }
    const TqelHTTP2_HeaderTable& HeaderTable() const { return FHeaderTable; }
    TqelHTTP2_HeaderTable& HeaderTable() { return FHeaderTable; }

private:
    struct Representation;
    enum Step : std::uint8_t { stDone, stNeedMore, stFailed };

    Step ParseRepresentation(std::span<const std::uint8_t> aBytes, std::size_t& aPos, Representation& aRep);
    Step ParseString(std::span<const std::uint8_t> aBytes, std::size_t& aPos, std::string& aText);
    Step ApplyRepresentation(Representation& aRep, TqelHTTP2HeaderList& aHeaders);
    Step ApplyTableSizeUpdate(std::uint32_t aSize);
    Step AppendField(TqelHTTP2_TableEntry&& aField, TqelHTTP2HeaderList& aHeaders);
    std::size_t DecodeFields(std::span<const std::uint8_t> aBytes, TqelHTTP2HeaderList& aHeaders);
    TqelHPackDecodeResult Fail(std::string_view aError);
    TqelHPackDecodeResult Current() const;
    void EncodeField(const TqelHTTP2_TableEntry& aField, std::vector<std::uint8_t>& aOut);
    void EncodePendingSizeUpdates(std::vector<std::uint8_t>& aOut);

    TqelHTTP2_HeaderTable FHeaderTable;
    TqelHPackHuffmanStrategy FHuffmanStrategy = h2huIfSmaller;
    std::size_t FMaxStringLength = kHPackDefaultMaxStringLength;
    std::size_t FMaxHeaderListSize = kHPackDefaultMaxHeaderListSize;
    std::size_t FDynamicTableSizeLimit = kHPackDefaultTableSize;
    // Size changes the encoder still has to signal; -1: none.
    std::int64_t FTableSizeUpdateMinValue = -1;
    std::int64_t FTableSizeUpdateFinalValue = -1;

    // Decoder state of the block in progress.
    bool FDecoderAllowTableSizeUpdates = true;
    bool FFailed = false;
    bool FListTooLarge = false;
    std::size_t FDecoderHeaderListSize = 0;
    std::string_view FError;
    std::vector<std::uint8_t> FPending; // the unfinished field's octets
};

} // namespace qel

// libFuzzer target for the RFC 6455 frame reader. The first two bytes choose the reader's
// settings and how the rest is cut into chunks. Besides not crashing it checks that:
// - chunking never changes what is read (the same items as one whole Put);
// - a Put takes no more than it is given, and takes everything unless something completed;
// - nothing delivered exceeds the maximum size, control payloads stay within 125 bytes, an
//   accepted two-byte close code is a valid one;
// - every completed payload written again as a masked frame reads back the same;
// - the lenient UTF-8 decoder always yields well-formed UTF-8.
#include "qelWebSocket_Frame.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

namespace {

using qel::TqelWSFrameReader;
using qel::TqelWSReaderSettings;
using qel::TqelWSReadResult;

void Check(bool aCondition)
{
    if (!aCondition)
        std::abort();
}

struct Item {
    qel::TqelWSReadEvent Event;
    qel::TOpcode OpCode;
    bool Continuation, ThenMessage, Compressed;
    std::uint16_t CloseCode, ReplyCode;
    std::vector<std::uint8_t> Payload;
    bool operator==(const Item&) const = default;
};

void CheckItem(const TqelWSReaderSettings& aSettings, const TqelWSReadResult& r)
{
    if (r.Event == qel::rdError) {
        Check(!r.Error.empty());
        Check(r.ReplyCode == 1002 || r.ReplyCode == 1009);
        return;
    }
    Check(r.Payload != nullptr);
    Check(r.Payload->size() <= static_cast<std::uint64_t>(aSettings.MaxMessageSize));
    if (qel::IsControlOpcode(r.OpCode)) {
        Check(r.Event == qel::rdMessage);
        Check(r.Payload->size() <= 125);
        if (r.OpCode == qel::opClose && r.Payload->size() == 2)
            Check(qel::IsValidCloseCode(r.ReceivedCloseCode));
    } else {
        Check(r.OpCode == qel::opText || r.OpCode == qel::opBinary);
    }
    const std::string text = qel::DecodeUTF8Lenient(*r.Payload);
    Check(qel::IsWellFormedUTF8(qel::AsByteSpan(text)));

    // The writer's frame of the same payload reads back to it.
    const qel::TqelWSMaskKey key = {0x12, 0x34, 0x56, 0x78};
    const auto frame = qel::BuildFrame(*r.Payload, {r.OpCode, false, false, &key});
    TqelWSFrameReader again;
    TqelWSReadResult back;
    Check(again.Put(frame, back) == frame.size());
    Check(back.Event == qel::rdMessage && back.Payload && *back.Payload == *r.Payload);
}

// Feeds the bytes in chunks cut by the step pattern and lists what completed.
std::vector<Item> ReadAll(const TqelWSReaderSettings& aSettings, std::span<const std::uint8_t> aBytes,
                          std::uint8_t aStep)
{
    TqelWSFrameReader reader(aSettings);
    std::vector<Item> items;
    std::size_t at = 0, round = 0;
    while (at < aBytes.size()) {
        std::size_t chunk = aStep == 0 ? aBytes.size() - at : 1 + (aStep * (++round + 3)) % 97;
        chunk = std::min(chunk, aBytes.size() - at);
        auto rest = aBytes.subspan(at, chunk);
        at += chunk;
        while (!rest.empty()) {
            TqelWSReadResult r;
            const std::size_t used = reader.Put(rest, r);
            Check(used <= rest.size());
            Check(used == rest.size() || r.Event != qel::rdNone);
            rest = rest.subspan(used);
            if (r.Event == qel::rdNone)
                continue;
            CheckItem(aSettings, r);
            items.push_back({r.Event, r.OpCode, r.Continuation, r.ThenMessage, r.Compressed, r.ReceivedCloseCode,
                             r.ReplyCode, r.Payload ? *r.Payload : std::vector<std::uint8_t>{}});
            if (r.Event == qel::rdError) {
                Check(reader.Failed());
                Check(reader.Put(rest, r) == 0 && r.Event == qel::rdError);
                return items;
            }
        }
    }
    return items;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* aData, std::size_t aSize)
{
    if (aSize < 2)
        return 0;
    TqelWSReaderSettings settings;
    settings.MustBeMasked = aData[0] & 1;
    settings.ExtensionNegotiated = aData[0] & 2;
    settings.FragmentedMessages = static_cast<qel::TwsFragmentedMessages>((aData[0] >> 2) % 3);
    // Small maxima reach the 1009 paths; 0x80 keeps the default.
    settings.MaxMessageSize = (aData[0] & 0x80) ? qel::kWSDefaultMaxMessageSize : (aData[0] >> 4) * 64;
    const std::span<const std::uint8_t> bytes(aData + 2, aSize - 2);

    const auto whole = ReadAll(settings, bytes, 0);
    const auto chunked = ReadAll(settings, bytes, aData[1] | 1);
    Check(whole == chunked);
    (void)qel::IsWellFormedUTF8(bytes);
    return 0;
}

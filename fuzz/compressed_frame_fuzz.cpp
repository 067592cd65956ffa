// libFuzzer target for compressed frames: the input, after two setting bytes, is cut into data
// frames that carry RSV1 as the negotiated extensions define it, so the frame reader hands
// every payload to the inflaters. Besides not crashing it checks that:
// - chunking never changes what is read (the same items as one whole Put);
// - nothing delivered exceeds the maximum size, even when the input inflates far past it;
// - an error is "Message too big" (1009) or "Error Deflating Frame." (no close code);
// - every delivered message, compressed again by a client and read by a fresh reader, comes
//   back the same.
#include "qelWebSocket_Extensions.h"
#include "qelWebSocket_Frame.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

void Check(bool aCondition)
{
    if (!aCondition)
        std::abort();
}

const char* const kOffers[] = {"permessage-deflate", "x-webkit-deflate-frame",
                               "x-webkit-deflate-frame, permessage-deflate",
                               "permessage-deflate; client_no_context_takeover; client_max_window_bits=9"};

struct Setup {
    const char* Offer;
    qel::TwsFragmentedMessages Mode;
    std::int64_t MaxSize;
};

void Negotiate(qel::TqelWSExtensions& aServer, const char* aOffer)
{
    aServer.SetMode(qel::appServer);
    aServer.PerMessage_Deflate().SetEnabled(true);
    aServer.DeflateFrame().SetEnabled(true);
    aServer.DecodeExtensions(aOffer);
}

// A masked frame as a client writes it.
void AppendClientFrame(Bytes& aWire, std::uint8_t aFirstByte, std::span<const std::uint8_t> aPayload)
{
    const qel::TqelWSMaskKey key = {0x0f, 0xf0, 0x55, 0xaa};
    qel::TqelWSFrameHead head{aFirstByte & 0x0F ? static_cast<qel::TOpcode>(aFirstByte & 0x0F) : qel::opContinuation,
                              (aFirstByte & 0x80) == 0, (aFirstByte & 0x40) != 0, &key};
    qel::AppendFrame(aWire, aPayload, head);
}

// The fuzz bytes as frames: piece sizes from aCut, FIN on every third piece and the last,
// RSV1 on first frames and, for deflate-frame, on continuation frames with an odd size.
Bytes FramesOf(std::span<const std::uint8_t> aBytes, std::uint8_t aCut, bool aPerFrame)
{
    Bytes wire;
    bool first = true;
    std::size_t at = 0, round = 0;
    while (at < aBytes.size()) {
        const std::size_t size = std::min<std::size_t>(aBytes.size() - at, 1 + (aCut * ++round) % 61);
        const bool fin = at + size == aBytes.size() || round % 3 == 0;
        const bool rsv1 = first || (aPerFrame && size % 2 == 1);
        const std::uint8_t byte = static_cast<std::uint8_t>((fin ? 0x80 : 0) | (rsv1 ? 0x40 : 0) | (first ? 0x2 : 0));
        AppendClientFrame(wire, byte, aBytes.subspan(at, size));
        at += size;
        first = fin;
    }
    return wire;
}

struct Item {
    qel::TqelWSReadEvent Event;
    qel::TOpcode OpCode;
    bool Continuation;
    std::uint16_t ReplyCode;
    Bytes Payload;
    bool operator==(const Item&) const = default;
};

std::vector<Item> ReadAll(const Setup& aSetup, std::span<const std::uint8_t> aWire, std::size_t aChunk)
{
    qel::TqelWSExtensions server;
    Negotiate(server, aSetup.Offer);
    qel::TqelWSReaderSettings settings;
    settings.ExtensionNegotiated = true;
    settings.Decoder = &server;
    settings.FragmentedMessages = aSetup.Mode;
    settings.MaxMessageSize = aSetup.MaxSize;
    qel::TqelWSFrameReader reader(settings);
    std::vector<Item> items;
    for (std::size_t at = 0; at < aWire.size();) {
        auto rest = aWire.subspan(at, std::min(aChunk, aWire.size() - at));
        at += rest.size();
        while (!rest.empty()) {
            qel::TqelWSReadResult r;
            rest = rest.subspan(reader.Put(rest, r));
            if (r.Event == qel::rdNone)
                continue;
            if (r.Event == qel::rdError) {
                Check(r.ReplyCode == 1009 || (r.ReplyCode == 0 && r.Error == qel::kWSErrDeflatingFrame));
                items.push_back({r.Event, r.OpCode, false, r.ReplyCode, {}});
                return items;
            }
            Check(r.Payload->size() <= static_cast<std::size_t>(aSetup.MaxSize));
            items.push_back({r.Event, r.OpCode, r.Continuation, 0, *r.Payload});
        }
    }
    return items;
}

// A whole message compressed by a client with the same extensions reads back the same.
void CheckRoundTrip(const Setup& aSetup, const Bytes& aPlain)
{
    qel::TqelWSExtensions server, client;
    Negotiate(server, aSetup.Offer);
    client.SetMode(qel::appClient);
    client.PerMessage_Deflate().SetActive(server.PerMessage_Deflate().Active());
    client.DeflateFrame().SetActive(server.DeflateFrame().Active());
    Bytes payload;
    client.WriteStream(aPlain, true, payload);
    std::uint8_t byte = 0x82;
    client.EncodeHeader(byte, true);
    Bytes wire;
    AppendClientFrame(wire, byte, payload);
    qel::TqelWSReaderSettings settings;
    settings.ExtensionNegotiated = true;
    settings.Decoder = &server;
    qel::TqelWSFrameReader reader(settings);
    qel::TqelWSReadResult r;
    Check(reader.Put(wire, r) == wire.size());
    Check(r.Event == qel::rdMessage && *r.Payload == aPlain);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* aData, std::size_t aSize)
{
    if (aSize < 2)
        return 0;
    const Setup setup{kOffers[aData[0] & 3], static_cast<qel::TwsFragmentedMessages>((aData[0] >> 2) % 3),
                      (aData[0] >> 4) == 0 ? 1 << 20 : (aData[0] >> 4) * 256};
    const Bytes wire = FramesOf({aData + 2, aSize - 2}, aData[1], (aData[0] & 3) != 0 && (aData[0] & 3) != 3);
    const auto whole = ReadAll(setup, wire, wire.size());
    const auto chunked = ReadAll(setup, wire, 1 + aData[1] % 37);
    Check(whole == chunked);
    for (const auto& item : whole)
        if (item.Event == qel::rdMessage)
            CheckRoundTrip(setup, item.Payload);
    return 0;
}

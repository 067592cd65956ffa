#pragma once
// Byte helpers for the frame tests: hex, a client's frames, and a frame splitter of its own
// for checking what was written.
#include "qelWebSocket_Frame.h"
#include "support/HexBytes.h"

#include <initializer_list>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qel::test {

// One frame as the wire shows it, split by a deliberately simple reader of its own.
struct WireFrame {
    bool Fin = false;
    std::uint8_t Rsv = 0;
    std::uint8_t OpCode = 0; // wire value
    bool Masked = false;
    std::uint8_t LengthCode = 0;
    Bytes Payload; // unmasked
};

// Where the frame at `i` keeps its payload; nothing while its header or payload is incomplete.
struct FrameExtent {
    WireFrame Header; // its payload left empty
    std::uint8_t Key[4] = {};
    std::size_t PayloadAt = 0;
    std::uint64_t Length = 0;
    std::size_t End() const { return PayloadAt + static_cast<std::size_t>(Length); }
};

inline std::optional<FrameExtent> WholeFrameAt(const Bytes& wire, std::size_t i)
{
    if (i + 2 > wire.size())
        return std::nullopt;
    FrameExtent e;
    WireFrame& f = e.Header;
    f.Fin = wire[i] & 0x80;
    f.Rsv = (wire[i] >> 4) & 7;
    f.OpCode = wire[i] & 0x0F;
    f.Masked = wire[i + 1] & 0x80;
    f.LengthCode = wire[i + 1] & 0x7F;
    std::size_t at = i + 2;
    e.Length = f.LengthCode;
    const int extra = f.LengthCode == 126 ? 2 : f.LengthCode == 127 ? 8 : 0;
    if (at + extra > wire.size())
        return std::nullopt;
    if (extra) {
        e.Length = 0;
        for (int k = 0; k < extra; ++k)
            e.Length = e.Length * 256 + wire[at + k];
    }
    at += extra;
    if (f.Masked) {
        if (at + 4 > wire.size())
            return std::nullopt;
        for (int k = 0; k < 4; ++k)
            e.Key[k] = wire[at + k];
        at += 4;
    }
    e.PayloadAt = at;
    if (e.Length > wire.size() - at)
        return std::nullopt;
    return e;
}

// Splits complete frames; a trailing partial frame is left out.
inline std::vector<WireFrame> SplitFrames(const Bytes& wire)
{
    std::vector<WireFrame> frames;
    std::size_t i = 0;
    while (auto e = WholeFrameAt(wire, i)) {
        WireFrame f = e->Header;
        f.Payload.reserve(static_cast<std::size_t>(e->Length));
        for (std::uint64_t k = 0; k < e->Length; ++k)
            f.Payload.push_back(static_cast<std::uint8_t>(wire[e->PayloadAt + k] ^ (f.Masked ? e->Key[k % 4] : 0)));
        frames.push_back(std::move(f));
        i = e->End();
    }
    return frames;
}

// A client's frame: masked with a fixed key unless told otherwise.
inline Bytes ClientFrame(std::uint8_t firstByte, const Bytes& payload, bool masked = true)
{
    static const std::uint8_t key[4] = {0x37, 0xfa, 0x21, 0x3d};
    Bytes out{firstByte};
    const std::uint8_t maskBit = masked ? 0x80 : 0;
    if (payload.size() < 126) {
        out.push_back(static_cast<std::uint8_t>(maskBit | payload.size()));
    } else if (payload.size() <= 0xFFFF) {
        out.push_back(maskBit | 126);
        out.push_back(static_cast<std::uint8_t>(payload.size() >> 8));
        out.push_back(static_cast<std::uint8_t>(payload.size()));
    } else {
        out.push_back(maskBit | 127);
        for (int shift = 56; shift >= 0; shift -= 8)
            out.push_back(static_cast<std::uint8_t>(static_cast<std::uint64_t>(payload.size()) >> shift));
    }
    if (masked)
        out.insert(out.end(), key, key + 4);
    for (std::size_t k = 0; k < payload.size(); ++k)
        out.push_back(static_cast<std::uint8_t>(payload[k] ^ (masked ? key[k % 4] : 0)));
    return out;
}

inline Bytes ClientFrame(std::uint8_t firstByte, const std::string& payload, bool masked = true)
{
    return ClientFrame(firstByte, ToBytes(payload), masked);
}

inline Bytes Join(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const auto& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

} // namespace qel::test

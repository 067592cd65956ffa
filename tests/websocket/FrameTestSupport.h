#pragma once
// Byte helpers for the frame tests: hex, a client's frames, and a frame splitter of its own
// for checking what was written.
#include "qelWebSocket_Frame.h"
#include "support/HexBytes.h"

#include <initializer_list>

#include <cstdint>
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

// Splits complete frames; a trailing partial frame is left out.
inline std::vector<WireFrame> SplitFrames(const Bytes& wire)
{
    std::vector<WireFrame> frames;
    std::size_t i = 0;
    while (i + 2 <= wire.size()) {
        WireFrame f;
        f.Fin = wire[i] & 0x80;
        f.Rsv = (wire[i] >> 4) & 7;
        f.OpCode = wire[i] & 0x0F;
        f.Masked = wire[i + 1] & 0x80;
        f.LengthCode = wire[i + 1] & 0x7F;
        std::size_t at = i + 2;
        std::uint64_t length = f.LengthCode;
        const int extra = f.LengthCode == 126 ? 2 : f.LengthCode == 127 ? 8 : 0;
        if (at + extra > wire.size())
            break;
        if (extra) {
            length = 0;
            for (int k = 0; k < extra; ++k)
                length = length * 256 + wire[at + k];
        }
        at += extra;
        std::uint8_t key[4] = {};
        if (f.Masked) {
            if (at + 4 > wire.size())
                break;
            for (int k = 0; k < 4; ++k)
                key[k] = wire[at + k];
            at += 4;
        }
        if (at + length > wire.size())
            break;
        for (std::uint64_t k = 0; k < length; ++k)
            f.Payload.push_back(static_cast<std::uint8_t>(wire[at + k] ^ (f.Masked ? key[k % 4] : 0)));
        frames.push_back(std::move(f));
        i = at + length;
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

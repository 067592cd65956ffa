#pragma once
// A client's side of the compression extensions for tests: compresses the frames it sends and
// reads the frames a server wrote.
#include "FrameTestSupport.h"
#include "qelWebSocket_Extensions.h"

#include <gtest/gtest.h>

namespace qel::test {

struct CompressionClient {
    TqelWSExtensions E;

    explicit CompressionClient(bool aPerMessage = true, bool aDeflateFrame = false)
    {
        E.SetMode(appClient);
        E.PerMessage_Deflate().SetActive(aPerMessage);
        E.DeflateFrame().SetActive(aDeflateFrame);
    }
    // A masked frame of a compressed message; aOpCode 0 for a continuation.
    Bytes Frame(std::uint8_t aOpCode, const Bytes& aPiece, bool aFinal = true)
    {
        Bytes payload;
        E.WriteStream(aPiece, aFinal, payload);
        std::uint8_t head = static_cast<std::uint8_t>((aFinal ? 0x80 : 0) | aOpCode);
        E.EncodeHeader(head, aOpCode != 0);
        return ClientFrame(head, payload);
    }
    Bytes Frame(std::uint8_t aOpCode, const std::string& aPiece, bool aFinal = true)
    {
        return Frame(aOpCode, ToBytes(aPiece), aFinal);
    }
    // Appends the plain bytes of one data frame a server wrote.
    TqelWSDecodeResult ReadFrame(const WireFrame& aFrame, Bytes& aOut, std::size_t aLimit = 1u << 30)
    {
        if (aFrame.OpCode != 0)
            E.DecodeHeader(static_cast<std::uint8_t>(aFrame.Rsv << 4));
        return E.ReadStream(aFrame.Payload, (aFrame.Rsv & 4) != 0, aFrame.Fin, aOut, aLimit);
    }
    // The plain bytes of the data frames a server wrote, one message after another.
    Bytes ReadBytes(const std::vector<WireFrame>& aFrames)
    {
        Bytes out;
        for (const auto& f : aFrames) {
            if (f.OpCode < 8) {
                EXPECT_EQ(ReadFrame(f, out), dcDone);
            }
        }
        return out;
    }
    std::string Read(const std::vector<WireFrame>& aFrames) { return ToText(ReadBytes(aFrames)); }
};

} // namespace qel::test

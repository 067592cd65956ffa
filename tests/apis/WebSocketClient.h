#pragma once
// A raw WebSocket client for the API tests: the upgrade request, masked text frames out, and the
// server's frames in, in order and one at a time (what arrived with the 101 answer included).
#include "support/TestClient.h"
#include "websocket/FrameTestSupport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace qel::test {

class WSClient {
public:
    WSClient(std::uint16_t aPort, const std::string& aTarget) : FClient(aPort, false)
    {
        FClient.Send("GET " + aTarget +
                     " HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                     "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n");
        std::string wire;
        for (int i = 0; i < 100 && wire.find("\r\n\r\n") == std::string::npos && !FClosed; ++i)
            Take(wire);
        const auto end = wire.find("\r\n\r\n");
        Head = wire.substr(0, end);
        if (end != std::string::npos)
            FWire.insert(FWire.end(), wire.begin() + static_cast<std::ptrdiff_t>(end + 4), wire.end());
        EXPECT_EQ(Head.rfind("HTTP/1.1 101 ", 0), 0u) << Head;
    }

    void SendText(const std::string& aText)
    {
        const Bytes frame = ClientFrame(0x81, aText);
        FClient.Send(std::string(frame.begin(), frame.end()));
    }

    // The next aCount frames the server sent, or fewer when five seconds pass or it closed.
    std::vector<WireFrame> Frames(std::size_t aCount)
    {
        std::vector<WireFrame> frames;
        for (int i = 0; i < 100 && frames.size() < aCount; ++i) {
            TakeFrames(frames, aCount);
            if (frames.size() < aCount && !FClosed) {
                std::string part;
                Take(part);
                FWire.insert(FWire.end(), part.begin(), part.end());
            }
        }
        return frames;
    }

    // The payloads of the next aCount frames, as text.
    std::vector<std::string> Texts(std::size_t aCount)
    {
        std::vector<std::string> texts;
        for (const auto& frame : Frames(aCount))
            texts.push_back(ToText(frame.Payload));
        return texts;
    }

    // The code of the server's close frame, skipping other frames; 0 when none came in five seconds.
    std::uint16_t CloseCode()
    {
        for (int i = 0; i < 1000; ++i) {
            const auto frames = Frames(1);
            if (frames.empty())
                return 0;
            if (frames[0].OpCode == 0x8)
                return frames[0].Payload.size() >= 2
                           ? static_cast<std::uint16_t>(frames[0].Payload[0] << 8 | frames[0].Payload[1])
                           : 0;
        }
        return 0;
    }

    // The server ended the TCP connection within five seconds.
    bool ClosedByServer()
    {
        for (int i = 0; i < 100 && !FClosed; ++i) {
            std::string ignored;
            Take(ignored);
        }
        return FClosed;
    }

    std::string Head;

private:
    void Take(std::string& aInto)
    {
        auto part = FClient.Read(std::chrono::milliseconds(50));
        aInto += part.Data;
        FClosed = FClosed || part.Closed;
    }

    void TakeFrames(std::vector<WireFrame>& aFrames, std::size_t aCount)
    {
        std::size_t used = 0;
        for (auto& frame : SplitFrames(FWire)) {
            if (aFrames.size() == aCount)
                break;
            const std::size_t extra = frame.LengthCode == 126 ? 2 : frame.LengthCode == 127 ? 8 : 0;
            used += 2 + extra + (frame.Masked ? 4 : 0) + frame.Payload.size();
            aFrames.push_back(std::move(frame));
        }
        FWire.erase(FWire.begin(), FWire.begin() + static_cast<std::ptrdiff_t>(used));
    }

    TestClient FClient;
    Bytes FWire;
    bool FClosed = false;
};

} // namespace qel::test

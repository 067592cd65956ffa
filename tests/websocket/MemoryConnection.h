/*
 * Runs the connection's frame reading and writing without a socket by overriding the input and
 * output hooks of TqelWSConnection_Base_Indy. Feed appends to Input and calls ReadData, which
 * takes the bytes back through DoReadCount and DoReadBytes; what the connection sends collects in
 * Output, and Written splits that into frames. Callbacks set in the constructor turn deliveries
 * into strings in Events. Nothing here locks, so use an object from one thread.
 */
#pragma once
// An established RFC 6455 server connection over in-memory bytes.
#include "FrameTestSupport.h"
#include "qelWebSocket_Classes_Indy.h"

#include <algorithm>
#include <stdexcept>

namespace qel::test {

// An established RFC 6455 server connection whose socket is two byte vectors: what the test
// feeds in, and what the connection wrote. It records its events.
class MemoryConnection : public TqelWSConnection_Base_Indy {
public:
    MemoryConnection()
    {
        // No handshake runs here, so the transport and the enabled state are set directly.
        SetTransport(trpRFC6455);
        SetEnabled(true);
        SetOnMessage([this](TqelWSConnection*, const std::string& text) { Events.push_back("message:" + text); });
        SetOnBinary([this](TqelWSConnection*, const Bytes& data) { Events.push_back("binary:" + ToText(data)); });
        // A first text fragment "ab" is recorded as fragment:text:more:ab. An opcode other than
        // opText is labelled binary.
        SetOnFragmented([this](TqelWSConnection*, const Bytes& data, TOpcode op, bool more) {
            Events.push_back(std::string("fragment:") + (op == opText ? "text:" : "binary:") + (more ? "more:" : "last:") +
                             ToText(data));
        });
    }

    // Feeds bytes and reads them as the server does; returns the text of an exception, if one left.
    std::string Feed(const Bytes& bytes, bool mustBeMasked = true)
    {
        // Appends to what is left from earlier calls, so a frame can be fed in pieces.
        Input.insert(Input.end(), bytes.begin(), bytes.end());
        try {
            ReadData(mustBeMasked);
        } catch (const std::exception& e) {
            return e.what();
        }
        return {};
    }

    // Splits the whole of Output on each call, so frames from earlier steps are included unless
    // the test clears it.
    std::vector<WireFrame> Written() const { return SplitFrames(Output); }

    // The code of the first close frame written, or -1.
    int WrittenCloseCode() const
    {
        // The code is big-endian: 03 ea gives 3 * 256 + 234 = 1002. A close frame without a code
        // gives 0, which keeps it apart from no close frame at all.
        for (const auto& f : Written())
            if (f.OpCode == 8)
                return f.Payload.size() >= 2 ? f.Payload[0] * 256 + f.Payload[1] : 0;
        return -1;
    }

    using TqelWSConnection_Base_Indy::DoWriteFragmented;
    using TqelWSConnection_Base_Indy::DoWriteFrame;

    bool HasTCPConnection() const override { return !PeerDropped; }
    void DisconnectPeer() override
    {
        SetDisconnected(true);
        PeerDropped = true;
        // Drops unread bytes, so DoReadCount gives 0 after a disconnect. Output stays for the test
        // to check.
        Input.clear();
    }
    void DoClearInput() override { Input.clear(); }
    std::size_t DoReadCount() override { return Input.size(); }
    void DoReadBytes(Bytes& aBytes, std::size_t aCount) override
    {
        // Hands out what is there without waiting or throwing: asking for 10 bytes with 4 left
        // gives 4. The limit also keeps the iterators below inside Input.
        aCount = std::min(aCount, Input.size());
        aBytes.insert(aBytes.end(), Input.begin(), Input.begin() + static_cast<std::ptrdiff_t>(aCount));
        Input.erase(Input.begin(), Input.begin() + static_cast<std::ptrdiff_t>(aCount));
    }
    void DoWriteBytes(std::span<const std::uint8_t> aBytes) override
    {
        // Throws before Writes and Output change, so a failed write leaves no trace in them.
        if (FailWrites)
            throw std::runtime_error("socket gone");
        ++Writes;
        Output.insert(Output.end(), aBytes.begin(), aBytes.end());
    }
    // Joined so that head and body count as one write, and passed on so that FailWrites applies
    // here too.
    void DoWriteBytes(std::span<const std::uint8_t> aHead, std::span<const std::uint8_t> aBody) override
    {
        Bytes joined(aHead.begin(), aHead.end());
        joined.insert(joined.end(), aBody.begin(), aBody.end());
        DoWriteBytes(joined);
    }
    void DoWriteLine(const std::string& aText) override { DoWriteBytes(AsByteSpan(aText + "\r\n")); }
    // Writes reach Output at once, so there is nothing to flush.
    void DoWriteBufferOpen() override {}
    void DoWriteBufferFlush() override {}
    void DoWriteBufferClose() override {}

    Bytes Input, Output;
    std::vector<std::string> Events;
    std::vector<std::string> Logged;
    int Writes = 0;
    bool FailWrites = false;
    bool PeerDropped = false;

protected:
    void DoLogRecv(TOpcode aOpCode, const Bytes& aData) override
    {
        Logged.push_back(std::to_string(aOpCode) + ":" + ToText(aData));
    }
    bool GetActive() const override { return !PeerDropped; }
    std::string GetIP() const override { return "127.0.0.1"; }
    std::string GetLocalIP() const override { return "127.0.0.1"; }
    std::uint32_t GetPort() const override { return 1; }
    std::uint32_t GetLocalPort() const override { return 2; }
    TwsIPVersion GetIPVersion() const override { return ipV4; }
};

} // namespace qel::test

/*
 * Stands in for the client without a socket: requests pass through an encoder into frames, and the
 * server's octets pass through a frame reader and a decoder into text that a test can compare.
 * Each direction has its own HPACK state, which lasts as long as the connection. One object
 * therefore serves one connection, its header frames are sent in the order they were built, and
 * the server's output is read in the order it was written. Builders without header state, such as
 * Data, are static.
 */
#pragma once
// A client's side of an HTTP/2 connection for the session tests: builds the frames a client
// sends and reads back what the server wrote, header blocks decoded, as one line per frame.
#include "FrameText.h"
#include "qelHTTP2_Session.h"

#include <string>
#include <vector>

namespace qel::test {

class SessionPeer {
public:
    Bytes Settings(std::uint32_t aInitialWindowSize = 65535, bool aEnablePush = true)
    {
        TqelHTTP2_Frame_Settings s;
        s.InitialWindowSize = aInitialWindowSize;
        s.EnablePush = aEnablePush;
        return Written(s);
    }
    Bytes SettingsAck() { return WireFrame(4, 1, 0, {}); }
    Bytes Get(std::uint32_t aStream, const std::string& aPath = "/index.html")
    {
        return Headers(aStream, RequestFields("GET", aPath), true);
    }
    // The four pseudo-header fields alone; callers append ordinary fields, which HTTP/2 allows
    // only after these.
    static TqelHTTP2HeaderList RequestFields(const std::string& aMethod, const std::string& aPath)
    {
        return {{":method", aMethod}, {":scheme", "https"}, {":authority", "localhost"}, {":path", aPath}};
    }
    // Encoding may change FEncoder's table, so a frame built here has to be sent, and in turn.
    // With aEndHeaders false the server must wait for CONTINUATION frames on the same stream, even
    // though the frame holds all the fields.
    Bytes Headers(std::uint32_t aStream, TqelHTTP2HeaderList aFields, bool aEndStream, bool aEndHeaders = true)
    {
        TqelHTTP2_Frame_Headers h;
        h.StreamIdentifier = aStream;
        h.EndStream = aEndStream;
        h.EndHeaders = aEndHeaders;
        h.Headers = std::move(aFields);
        EncodeHeaders(FEncoder, h);
        Bytes out;
        WriteFrame(h, out);
        return out;
    }
    static Bytes Data(std::uint32_t aStream, const Bytes& aData, bool aEndStream)
    {
        return WireFrame(0, aEndStream ? 1 : 0, aStream, aData);
    }
    static Bytes WindowUpdate(std::uint32_t aStream, std::uint32_t aIncrement)
    {
        // Highest octet first: 100000 is 0x000186a0 and goes out as 00 01 86 a0.
        return WireFrame(8, 0, aStream,
                         {static_cast<std::uint8_t>(aIncrement >> 24), static_cast<std::uint8_t>(aIncrement >> 16),
                          static_cast<std::uint8_t>(aIncrement >> 8), static_cast<std::uint8_t>(aIncrement)});
    }
    static Bytes Reset(std::uint32_t aStream, std::uint8_t aCode = 8) { return WireFrame(3, 0, aStream, {0, 0, 0, aCode}); }
    static Bytes Ping(const Bytes& aPayload, bool aAck = false) { return WireFrame(6, aAck ? 1 : 0, 0, aPayload); }

    // The frames in aWire as text; HEADERS and PUSH_PROMISE (with their CONTINUATION frames) as
    // their decoded fields, DATA as its length, and "+N octets" lines merged away by Bodies().
    std::vector<std::string> Read(const Bytes& aWire)
    {
        std::vector<std::string> lines;
        std::span<const std::uint8_t> rest(aWire);
        while (!rest.empty()) {
            TqelHTTP2ReadResult r;
            // Put returns how many octets it took, so a buffer holding several frames is worked
            // off step by step.
            rest = rest.subspan(FReader.Put(rest, r));
            if (r.Event == h2rdError) {
                lines.push_back(ErrorText(r.Error));
                // After an error the start of the next frame is no longer known, so the rest is
                // dropped.
                break;
            }
            if (r.Event == h2rdFrame)
                Describe(r.Frame, lines);
        }
        return lines;
    }
    // DATA received per stream so far.
    std::map<std::uint32_t, Bytes> Received;

private:
    template <class F> static Bytes Written(const F& aFrame)
    {
        Bytes out;
        WriteFrame(aFrame, out);
        return out;
    }
    // A header block may be spread over frames, so its octets and the start of its line wait in
    // FBlock and FBlockLine until END_HEADERS. One pair is enough, as HTTP/2 lets no other frame
    // come between.
    void Describe(TqelHTTP2AnyFrame& aFrame, std::vector<std::string>& aLines)
    {
        if (auto* h = std::get_if<TqelHTTP2_Frame_Headers>(&aFrame)) {
            FBlock = h->HeaderBlockFragment;
            FBlockLine = "HEADERS stream=" + std::to_string(h->StreamIdentifier) + (h->EndStream ? " END_STREAM" : "");
            if (h->EndHeaders)
                aLines.push_back(BlockLine());
        } else if (auto* p = std::get_if<TqelHTTP2_Frame_PushPromise>(&aFrame)) {
            FBlock = p->HeaderBlockFragment;
            FBlockLine = "PUSH_PROMISE stream=" + std::to_string(p->StreamIdentifier) +
                         " promised=" + std::to_string(p->PromisedStreamid);
            if (p->EndHeaders)
                aLines.push_back(BlockLine());
        } else if (auto* c = std::get_if<TqelHTTP2_Frame_Continuation>(&aFrame)) {
            FBlock.insert(FBlock.end(), c->PayLoad.begin(), c->PayLoad.end());
            FBlockLine += " +CONTINUATION";
            if (c->EndHeaders)
                aLines.push_back(BlockLine());
        } else if (auto* d = std::get_if<TqelHTTP2_Frame_Data>(&aFrame)) {
            auto& body = Received[d->StreamIdentifier];
            body.insert(body.end(), d->Data.begin(), d->Data.end());
            aLines.push_back("DATA stream=" + std::to_string(d->StreamIdentifier) + " length=" +
                             std::to_string(d->Data.size()) + (d->EndStream ? " END_STREAM" : ""));
        } else {
            aLines.push_back(FrameText(aFrame));
        }
    }
    // Call it once per finished block: decoding may change FDecoder's table, and a part of a block
    // cannot be decoded alone.
    std::string BlockLine()
    {
        TqelHTTP2HeaderList fields;
        const auto result = FDecoder.Decode(FBlock, fields);
        std::string line = FBlockLine;
        // A failed block shows the decoder's error and none of the fields read before it.
        if (result.Status != hpdsOK)
            return line + " undecodable: " + std::string(result.Error);
        for (const auto& f : fields)
            line += " " + f.Name + "=" + f.Value;
        return line;
    }
    TqelHTTP2_HPACK FEncoder;
    TqelHTTP2_HPACK FDecoder;
    TqelHTTP2_FrameReader FReader{h2frClientRead};
    Bytes FBlock;
    std::string FBlockLine;
};

} // namespace qel::test

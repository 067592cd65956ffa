/*
 * Builds raw frames for the reader to parse and turns what comes back into strings a test can
 * compare. Input goes from WireFrame through Join into ReadAllFrames, which hands it to the reader
 * chunk by chunk and passes each outcome to FrameText or ErrorText. The reader belongs to the
 * caller and keeps its state between calls, so one wire may follow another through it. The helpers
 * hold no state of their own, and the order of the returned strings is the order in which the
 * reader completed things.
 */
#pragma once
// Frames for the HTTP/2 tests: wire bytes built by hand, and a one-line text of every record,
// result and error so that expectations read as text.
#include "qelHTTP2_Frame_Reader.h"
#include "support/HexBytes.h"

#include <gtest/gtest.h>

#include <span>
#include <string>
#include <vector>

namespace qel::test {

// One frame as the wire carries it, built without the writer under test.
inline Bytes WireFrame(std::uint8_t aType, std::uint8_t aFlags, std::uint32_t aStream, const Bytes& aPayload,
                       std::uint32_t aLength = 0xffffffff)
{
    // The default 0xffffffff means "use the payload's size". Another value is written as given, so
    // a test can declare a length that disagrees with the octets that follow.
    const std::uint32_t length = aLength == 0xffffffff ? static_cast<std::uint32_t>(aPayload.size()) : aLength;
    // Nine header octets, high octet first. The length keeps its low 24 bits, so 16384 becomes 00
    // 40 00. The stream goes out with all 32 bits, including the top one that HTTP/2 reserves.
    Bytes out = {static_cast<std::uint8_t>(length >> 16), static_cast<std::uint8_t>(length >> 8),
                 static_cast<std::uint8_t>(length), aType, aFlags, static_cast<std::uint8_t>(aStream >> 24),
                 static_cast<std::uint8_t>(aStream >> 16), static_cast<std::uint8_t>(aStream >> 8),
                 static_cast<std::uint8_t>(aStream)};
    out.insert(out.end(), aPayload.begin(), aPayload.end());
    return out;
}

inline Bytes Join(std::initializer_list<Bytes> aParts)
{
    Bytes out;
    for (const auto& part : aParts)
        out.insert(out.end(), part.begin(), part.end());
    return out;
}

inline std::string FrameText(const TqelHTTP2AnyFrame& aFrame)
{
    // Indexed by the variant's alternative, so this order has to match the order in which
    // TqelHTTP2AnyFrame lists its types.
    static const char* names[] = {"DATA", "HEADERS", "PRIORITY", "RST_STREAM", "SETTINGS", "PUSH_PROMISE",
                                  "PING", "GOAWAY", "WINDOW_UPDATE", "CONTINUATION"};
    std::string s = names[aFrame.index()];
    // Adds the name with a leading space when the flag is set, and nothing otherwise. A missing
    // flag in the text therefore means it was clear.
    auto flag = [&](bool aSet, const char* aName) {
        if (aSet)
            s += std::string(" ") + aName;
    };
    std::visit([&](const TqelHTTP2_Frame_Base& b) { s += " stream=" + std::to_string(b.StreamIdentifier) + " length=" + std::to_string(b.FrameLength); }, aFrame);
    if (auto* f = std::get_if<TqelHTTP2_Frame_Data>(&aFrame)) {
        flag(f->EndStream, "END_STREAM");
        flag(f->Padded, ("pad=" + std::to_string(f->PadLength)).c_str());
        s += " data=" + Hex(f->Data);
    } else if (auto* f = std::get_if<TqelHTTP2_Frame_Headers>(&aFrame)) {
        flag(f->EndStream, "END_STREAM");
        flag(f->EndHeaders, "END_HEADERS");
        flag(f->Padded, ("pad=" + std::to_string(f->PadLength)).c_str());
        // An exclusive dependency on stream 7 with weight 200 reads " priority=E7/200". Without
        // the priority flag the fields are left out, whatever they hold.
        if (f->Priority)
            s += " priority=" + std::string(f->Exclusive ? "E" : "") + std::to_string(f->StreamDependency) + "/" +
                 std::to_string(f->Weight);
        s += " block=" + Hex(f->HeaderBlockFragment);
    } else if (auto* f = std::get_if<TqelHTTP2_Frame_Priority>(&aFrame)) {
        s += " dependency=" + std::string(f->Exclusive ? "E" : "") + std::to_string(f->StreamDependency) +
             " weight=" + std::to_string(f->Weight);
    } else if (auto* f = std::get_if<TqelHTTP2_Frame_RSTStream>(&aFrame)) {
        s += " code=" + std::to_string(f->ErrorCode);
    } else if (auto* f = std::get_if<TqelHTTP2_Frame_Settings>(&aFrame)) {
        flag(f->ACK, "ACK");
        // The values are printed whether or not the frame carried them, so settings absent from
        // the wire show what the record holds for them.
        s += " table=" + std::to_string(f->HeaderTableSize) + " push=" + std::to_string(f->EnablePush) +
             " streams=" + std::to_string(f->MaxConcurrentStreams) + " window=" + std::to_string(f->InitialWindowSize) +
             " frame=" + std::to_string(f->MaxFrameSize) + " list=" + std::to_string(f->MaxHeaderListSize) +
             " connect=" + std::to_string(f->EnableConnectProtocol);
    } else if (auto* f = std::get_if<TqelHTTP2_Frame_PushPromise>(&aFrame)) {
        flag(f->EndHeaders, "END_HEADERS");
        flag(f->Padded, ("pad=" + std::to_string(f->PadLength)).c_str());
        s += " promised=" + std::to_string(f->PromisedStreamid) + " block=" + Hex(f->HeaderBlockFragment);
    } else if (auto* f = std::get_if<TqelHTTP2_Frame_Ping>(&aFrame)) {
        flag(f->ACK, "ACK");
        s += " payload=" + Hex(Bytes(f->PayLoad.begin(), f->PayLoad.end()));
    } else if (auto* f = std::get_if<TqelHTTP2_Frame_GoAway>(&aFrame)) {
        // The debug data is appended as it is, not in hex, so zero octets and unprintable ones end
        // up in the string.
        s += " last=" + std::to_string(f->LastStreamid) + " code=" + std::to_string(f->ErrorCode) +
             " debug=" + f->AdditionalDebugData;
    } else if (auto* f = std::get_if<TqelHTTP2_Frame_WindowUpdate>(&aFrame)) {
        s += " increment=" + std::to_string(f->WindowSizeIncrement);
    } else if (auto* f = std::get_if<TqelHTTP2_Frame_Continuation>(&aFrame)) {
        flag(f->EndHeaders, "END_HEADERS");
        s += " block=" + Hex(f->PayLoad);
    }
    return s;
}

inline std::string ErrorText(const TqelHTTP2Error& aError)
{
    // A response other than h2errGO_AWAY is shown as RST_STREAM.
    return "error code=" + std::to_string(aError.ErrorCode) +
           (aError.ErrorResponse == h2errGO_AWAY ? " GOAWAY" : " RST_STREAM") +
           " stream=" + std::to_string(aError.StreamIdentifier) + " " + aError.Message;
}

// Feeds the wire in the given chunks and describes every frame and error; stops at a failure
// that ends the reader. Checks the Put contract on the way.
inline std::vector<std::string> ReadAllFrames(TqelHTTP2_FrameReader& aReader, std::span<const std::uint8_t> aWire,
                                              const std::vector<std::size_t>& aCuts = {})
{
    std::vector<std::string> seen;
    // Cuts are absolute offsets into the wire, in ascending order and not past its end. The wire's
    // size is added as the last end: 20 octets with a cut at 9 give chunks of 9 and 11.
    std::vector<std::size_t> ends = aCuts;
    ends.push_back(aWire.size());
    std::size_t from = 0;
    for (std::size_t end : ends) {
        auto chunk = aWire.subspan(from, end - from);
        from = end;
        // One chunk may complete several frames, so what Put leaves over is offered again. An
        // empty chunk, as from a repeated cut, never reaches the reader.
        while (!chunk.empty()) {
            TqelHTTP2ReadResult r;
            const std::size_t used = aReader.Put(chunk, r);
            EXPECT_LE(used, chunk.size());
            EXPECT_LE(aReader.BufferedSize(), kH2FrameHeaderSize + kH2MaxFrameSize);
            chunk = chunk.subspan(used);
            // With neither a frame nor an error, the reader must have taken the whole chunk to
            // wait for more. Otherwise this loop could offer the same octets for ever.
            if (r.Event == h2rdFrame)
                seen.push_back(FrameText(r.Frame));
            else if (r.Event == h2rdError)
                seen.push_back(ErrorText(r.Error));
            else
                EXPECT_TRUE(chunk.empty()) << "took less than given without completing anything";
            // Tested after the outcome is recorded, so the fatal error is the last string. An
            // error that leaves the reader usable does not stop the loop.
            if (aReader.Failed())
                return seen;
        }
    }
    return seen;
}

} // namespace qel::test

// Reads plus writes per second of a typical signaling message: an RTCMultiConnection relay
// carrying a browser's session description offer (about 3 KB of JSON).
#include "qelJSON.h"

#include <benchmark/benchmark.h>

#include <string>

namespace {

// A browser's audio and video offer; in the JSON text its line ends are escaped.
const char* const kSdpLines[] = {
    "v=0",
    "o=- 4611731400430051336 2 IN IP4 127.0.0.1",
    "s=-",
    "t=0 0",
    "a=group:BUNDLE 0 1",
    "a=extmap-allow-mixed",
    "a=msid-semantic: WMS 3k5Tq0wTQ5dG2nUYkVr1yqCkOPAv0BnYHn1a",
    "m=audio 9 UDP/TLS/RTP/SAVPF 111 63 9 0 8 13 110 126",
    "c=IN IP4 0.0.0.0",
    "a=rtcp:9 IN IP4 0.0.0.0",
    "a=ice-ufrag:sK8c",
    "a=ice-pwd:5ydQ1vZ0hGZfHn3yYk1o2Zr8",
    "a=ice-options:trickle",
    "a=fingerprint:sha-256 7B:8B:F0:65:5F:78:E2:51:3B:AC:6F:F3:3F:46:1B:35:DC:B8:5F:64:1A:24:C2:43:F0:A1:58:D0:A1:2C:19:08",
    "a=setup:actpass",
    "a=mid:0",
    "a=extmap:1 urn:ietf:params:rtp-hdrext:ssrc-audio-level",
    "a=extmap:2 http://www.webrtc.org/experiments/rtp-hdrext/abs-send-time",
    "a=extmap:3 http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01",
    "a=extmap:4 urn:ietf:params:rtp-hdrext:sdes:mid",
    "a=sendrecv",
    "a=msid:3k5Tq0wTQ5dG2nUYkVr1yqCkOPAv0BnYHn1a 8f0b3c0e-2d4c-4a9e-9f6e-6f0b7d1c2a33",
    "a=rtcp-mux",
    "a=rtpmap:111 opus/48000/2",
    "a=rtcp-fb:111 transport-cc",
    "a=fmtp:111 minptime=10;useinbandfec=1",
    "a=rtpmap:63 red/48000/2",
    "a=fmtp:63 111/111",
    "a=rtpmap:9 G722/8000",
    "a=rtpmap:0 PCMU/8000",
    "a=rtpmap:8 PCMA/8000",
    "a=rtpmap:13 CN/8000",
    "a=rtpmap:110 telephone-event/48000",
    "a=rtpmap:126 telephone-event/8000",
    "a=ssrc:3303586440 cname:Yq0b1xQw0n3c5u9T",
    "a=ssrc:3303586440 msid:3k5Tq0wTQ5dG2nUYkVr1yqCkOPAv0BnYHn1a 8f0b3c0e-2d4c-4a9e-9f6e-6f0b7d1c2a33",
    "m=video 9 UDP/TLS/RTP/SAVPF 96 97 102 103 45 46",
    "c=IN IP4 0.0.0.0",
    "a=rtcp:9 IN IP4 0.0.0.0",
    "a=ice-ufrag:sK8c",
    "a=ice-pwd:5ydQ1vZ0hGZfHn3yYk1o2Zr8",
    "a=ice-options:trickle",
    "a=fingerprint:sha-256 7B:8B:F0:65:5F:78:E2:51:3B:AC:6F:F3:3F:46:1B:35:DC:B8:5F:64:1A:24:C2:43:F0:A1:58:D0:A1:2C:19:08",
    "a=setup:actpass",
    "a=mid:1",
    "a=extmap:14 urn:ietf:params:rtp-hdrext:toffset",
    "a=extmap:2 http://www.webrtc.org/experiments/rtp-hdrext/abs-send-time",
    "a=extmap:13 urn:3gpp:video-orientation",
    "a=extmap:3 http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01",
    "a=sendrecv",
    "a=msid:3k5Tq0wTQ5dG2nUYkVr1yqCkOPAv0BnYHn1a 2c1e6b8a-7a0d-4a43-8d8e-0b5b5c7e4f10",
    "a=rtcp-mux",
    "a=rtcp-rsize",
    "a=rtpmap:96 VP8/90000",
    "a=rtcp-fb:96 goog-remb",
    "a=rtcp-fb:96 transport-cc",
    "a=rtcp-fb:96 ccm fir",
    "a=rtcp-fb:96 nack",
    "a=rtcp-fb:96 nack pli",
    "a=rtpmap:97 rtx/90000",
    "a=fmtp:97 apt=96",
    "a=rtpmap:102 H264/90000",
    "a=fmtp:102 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42001f",
    "a=rtpmap:103 rtx/90000",
    "a=fmtp:103 apt=102",
    "a=rtpmap:45 AV1/90000",
    "a=rtpmap:46 rtx/90000",
    "a=fmtp:46 apt=45",
    "a=ssrc-group:FID 1559357290 2373129873",
    "a=ssrc:1559357290 cname:Yq0b1xQw0n3c5u9T",
    "a=ssrc:2373129873 cname:Yq0b1xQw0n3c5u9T",
};

// Builds the JSON text by joining strings, without the JSON library that is being measured. The
// session description goes in as it stands, which works because its lines hold no quotes,
// backslashes or control characters. A new line that has one must be escaped by hand.
std::string SignalingMessage() {
    std::string sdp;
    for (const char* line : kSdpLines) {
        sdp += line;
        // Adds four characters, a backslash and r, then a backslash and n. That is the JSON escape
        // for a line end; a raw CR LF inside a JSON string would be invalid.
        sdp += "\\r\\n";
    }
    // The description is placed inside the open "sdp" string, and the next literal begins with the
    // quote that closes it. Adjacent raw literals are merged by the compiler before the +
    // operators run, so the long tail is appended as one string.
    return R"({"remoteUserId":"7ks9dq2x1b","message":{"type":"offer","sdp":")" + sdp +
           R"(","remotePeerSdpConstraints":{"OfferToReceiveAudio":true,"OfferToReceiveVideo":true},)"
           R"("renegotiatingPeer":false,"connectionDescription":{"remoteUserId":"7ks9dq2x1b","message":)"
           R"({"newParticipationRequest":true,"isOneWay":false,"isDataOnly":false,)"
           R"("localPeerSdpConstraints":{"OfferToReceiveAudio":true,"OfferToReceiveVideo":true},)"
           R"("remotePeerSdpConstraints":{"OfferToReceiveAudio":true,"OfferToReceiveVideo":true}},)"
           R"("sender":"h3r8c0vz5m","password":false},"dontGetRemoteStream":false,"extra":{},)"
           R"("streamsToShare":{"3k5Tq0wTQ5dG2nUYkVr1yqCkOPAv0BnYHn1a":{"isAudio":false,"isVideo":true,"isScreen":false}},)"
           R"("isFirefoxOffered":false},"sender":"h3r8c0vz5m","extra":{"fullName":"Ann"}})";
}

// One relay as the signaling server does it: read, add the room state, write.
void BM_JSONReadWriteSignalingOffer(benchmark::State& state) {
    // Built once outside the loop, so assembling the text is not timed.
    const std::string message = SignalingMessage();
    // Sums the output sizes over all iterations, since the text written differs in length from the
    // text read.
    std::size_t written = 0;
    for (auto _ : state) {
        // A new document for each relay, so nothing parsed earlier is left in it. Allocating it
        // and tearing it down at the end of the loop body are part of the measured time.
        auto doc = std::make_shared<qel::TqelJSON>();
        doc->Read(message);
        // Works down from the root: an "extra" object, a "_room" object inside it, then the
        // "isFull" pair. Each JSONObject() call gives the object that the next step adds to.
        doc->AddObject("extra", "")->JSONObject()->AddObject("_room", "")->JSONObject()->AddPair("isFull", false);
        // The whole tree is turned back into text here, so this is the write half of the relay.
        const std::string text = doc->Text();
        written += text.size();
        benchmark::DoNotOptimize(text.data());
    }
    // One item is one complete relay, so items per second reads as relays per second.
    state.SetItemsProcessed(state.iterations());
    // Counts both directions: the input length times the iterations, plus all output. For example,
    // 10 iterations reading 3000 bytes and writing 3050 each give 30000 + 30500 = 60500 bytes.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * message.size() + written));
    state.counters["message_bytes"] = static_cast<double>(message.size());
}
BENCHMARK(BM_JSONReadWriteSignalingOffer);

} // namespace

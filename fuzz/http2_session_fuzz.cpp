// libFuzzer target for the HTTP/2 server session. The first byte picks small bounds (active
// streams, body size, header list) and the chunk size; the rest is what a client sends after its
// preface and a SETTINGS frame. Between chunks the requests taken so far are answered (some with
// bodies, some with pushes) and DATA is pumped a little at a time. Besides not crashing it checks
// that:
// - everything the server writes reads back as frames a client accepts, header blocks decoding
//   with the client's HPACK decoder (the encoder and the session stay in step);
// - the stream records stay within the active-stream bound plus the promised streams;
// - once the session ended, nothing more is taken and nothing more is written but what was queued.
#include "qelHTTP2_Frame_Reader.h"
#include "qelHTTP2_Session.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

namespace {

using namespace qel;

void Check(bool aCondition)
{
    if (!aCondition)
        std::abort();
}

// The client's side: reads what the server wrote.
struct Client {
    TqelHTTP2_FrameReader Reader{h2frClientRead};
    TqelHTTP2_HPACK Decoder;
    std::vector<std::uint8_t> Block;
    bool Stopped = false;

    void Read(std::span<const std::uint8_t> aWire)
    {
        while (!Stopped && !aWire.empty()) {
            TqelHTTP2ReadResult r;
            aWire = aWire.subspan(Reader.Put(aWire, r));
            // A client reader refuses a first answer above stream 100 by design; what follows
            // cannot be followed then.
            if (r.Event == h2rdError && r.Error.Message == kH2ErrStreamUnexpected) {
                Stopped = true;
                return;
            }
            Check(r.Event != h2rdError);
            if (r.Event == h2rdFrame)
                OnFrame(r.Frame);
        }
    }
    void OnFrame(const TqelHTTP2AnyFrame& aFrame)
    {
        bool end = false;
        if (const auto* h = std::get_if<TqelHTTP2_Frame_Headers>(&aFrame)) {
            Block = h->HeaderBlockFragment;
            end = h->EndHeaders;
        } else if (const auto* p = std::get_if<TqelHTTP2_Frame_PushPromise>(&aFrame)) {
            Block = p->HeaderBlockFragment;
            end = p->EndHeaders;
        } else if (const auto* c = std::get_if<TqelHTTP2_Frame_Continuation>(&aFrame)) {
            Block.insert(Block.end(), c->PayLoad.begin(), c->PayLoad.end());
            end = c->EndHeaders;
        } else {
            return;
        }
        if (!end)
            return;
        TqelHTTP2HeaderList fields;
        Check(Decoder.Decode(Block, fields).Status == hpdsOK);
    }
};

void Answer(TqelHTTP2_ServerSession& aSession, std::uint8_t aChoice, std::uint32_t& aPromised)
{
    for (auto& request : aSession.TakeRequests()) {
        std::unique_ptr<TqelHTTP2_ResponseBody> body;
        if (aChoice & 1)
            body = std::make_unique<TqelHTTP2_ResponseBody>(std::vector<std::uint8_t>((aChoice & 0x70) * 700u, 'x'));
        aSession.Respond(request.StreamIdentifier,
                         {{":status", "200"}, {"x-echo", HeaderValue(request.Headers, ":path")}}, std::move(body));
        if ((aChoice & 2) && aSession.Promise(request.StreamIdentifier, "https", "a", "/pushed") != 0)
            ++aPromised;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* aData, std::size_t aSize)
{
    if (aSize < 1)
        return 0;
    const std::uint8_t pick = aData[0];
    TqelHTTP2_SessionOptions options;
    options.MaxActiveStreams = 1 + (pick & 7);
    options.MaxBodySize = 1024u << ((pick >> 3) & 7);
    options.MaxHeaderListSize = 256u << ((pick >> 5) & 3);
    options.ResetBurst = 20;
    options.ControlBurst = 50;
    const std::size_t chunk = 1 + (pick >> 6) * 97;
    TqelHTTP2_ServerSession session(options);
    Client client;
    session.Start();
    // The client's SETTINGS, so the input reaches the other frames.
    const std::vector<std::uint8_t> settings = {0, 0, 0, 4, 0, 0, 0, 0, 0};
    session.Put(settings);
    client.Read(session.TakeOutput());
    std::span<const std::uint8_t> rest(aData + 1, aSize - 1);
    std::uint32_t promised = 0;
    while (!rest.empty()) {
        const auto piece = rest.first(std::min(chunk, rest.size()));
        rest = rest.subspan(piece.size());
        const bool wasEnded = session.Ended();
        session.Put(piece);
        Answer(session, piece[0], promised);
        session.Pump(20000);
        const auto out = session.TakeOutput();
        if (wasEnded)
            Check(out.empty());
        client.Read(out);
        Check(session.StreamRecords() <= options.MaxActiveStreams + promised);
    }
    return 0;
}

// permessage-deflate over real loopback sockets: the negotiated handshake, compressed echoes,
// and peers that send broken or oversized compressed data or go away in the middle of a frame.
#include "qelWebSocket_Server.h"
#include "CompressionClient.h"
#include "WireReading.h"
#include "support/LoopbackServer.h"
#include "support/TestClient.h"
#include "support/Upgrade.h"

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <mutex>
#include <random>

using namespace std::chrono_literals;
using namespace qel;
using namespace qel::test;

namespace {

// Runs an echo server with its compression extensions enabled on a real loopback port and compares
// what a raw client receives with what the server reports through its callbacks. Server installs
// those callbacks in its constructor; a test adjusts limits, calls SetActive(true), and then uses
// Open to send an upgrade request with a chosen extension offer. The callbacks fill Errors and
// First under Lock, so tests read them through the locking accessors, mostly inside WaitUntil
// because an event can lag behind the bytes on the wire. Tests that break one connection call
// ExpectServing to prove that a new client is still answered.
struct Server {
    TqelWebSocketHTTPServer S;
    // Initialised from S, so it has to stay declared after it.
    std::uint16_t Port = ListenOnLoopback(S);
    std::mutex Lock;
    std::vector<std::string> Errors;
    std::shared_ptr<TqelWSConnectionServer> First; // the first connection announced
    // The connect callback reads this without Lock, so set it before SetActive(true).
    std::int64_t MaxMessageSize = kWSDefaultMaxMessageSize;

    Server()
    {
        S.Options().CleanDisconnect = true;
        S.Extensions().PerMessage_Deflate().SetEnabled(true);
        S.Extensions().DeflateFrame().SetEnabled(true);
        S.SetOnTCPConnect([this](TqelWSConnection* c, bool&) {
            static_cast<TqelWSConnectionServer*>(c)->SetMaxMessageSize(MaxMessageSize);
        });
        S.SetOnError([this](TqelWSConnection*, const std::string& text) {
            std::lock_guard l(Lock);
            Errors.push_back(text);
        });
        S.SetOnConnect([this](TqelWSConnection* c) {
            std::lock_guard l(Lock);
            // Later connections leave First alone, so a test keeps the connection it began with
            // even after ExpectServing opens another.
            if (!First)
                First = std::static_pointer_cast<TqelWSConnectionServer>(c->shared_from_this());
        });
        S.SetOnMessage([](TqelWSConnection* c, const std::string& text) { c->WriteData(text); });
        S.SetOnBinary([](TqelWSConnection* c, const Bytes& data) { c->WriteData(data); });
    }
    // Stops the server while Lock, Errors and First still exist; the callbacks use them, and
    // members are destroyed after this body.
    ~Server() { S.SetActive(false); }
    std::vector<std::string> ErrorsSeen()
    {
        std::lock_guard l(Lock);
        return Errors;
    }
    std::shared_ptr<TqelWSConnectionServer> FirstConnection()
    {
        std::lock_guard l(Lock);
        return First;
    }
};

struct Opened {
    std::unique_ptr<TestClient> Client;
    std::string Head;
};

Opened Open(std::uint16_t aPort, const std::string& aOffer)
{
    Opened o{std::make_unique<TestClient>(aPort, false), {}};
    // aOffer becomes the whole header value, so a test can pass a list of extensions or a
    // parameter the server must refuse.
    o.Client->Send("GET /chat HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                   "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"
                   "Sec-WebSocket-Extensions: " + aOffer + "\r\n\r\n");
    o.Head = ReadResponseHead(*o.Client);
    return o;
}

// The size is also the seed, so a given size yields the same bytes on each run. Pseudo-random
// bytes hardly shrink under deflate, which keeps the wire size close to aSize.
Bytes Noise(std::size_t aSize)
{
    std::mt19937 random(static_cast<unsigned>(aSize));
    Bytes out(aSize);
    for (auto& b : out)
        b = static_cast<std::uint8_t>(random());
    return out;
}

// One message sent compressed (or plain) and its echo read back and decompressed.
Bytes EchoOf(TestClient& aClient, CompressionClient& aCodec, const Bytes& aPayload, bool aCompressed)
{
    // 0x82 is FIN plus binary with RSV1 clear: a plain message stays legal after compression was
    // agreed, and the server has to tell the two apart frame by frame.
    Send(aClient, aCompressed ? aCodec.Frame(2, aPayload) : ClientFrame(0x82, aPayload));
    const auto frames = ReadFrames(aClient, 1, 20000ms).Frames();
    EXPECT_EQ(frames.size(), 1u);
    if (frames.empty())
        return {};
    // Rsv holds the three reserved bits as one number, so 4 is binary 100: RSV1 set, RSV2 and RSV3
    // clear.
    EXPECT_EQ(frames[0].Rsv, 4) << "RSV1 on every message the server sends";
    // A compressed message may refer back to data from earlier ones, so one codec has to follow a
    // connection from its first message, in order.
    return aCodec.ReadBytes(frames);
}

std::int64_t PeakRssKiB()
{
    // ru_maxrss is a high-water mark that does not fall, counted in KiB on Linux. The difference
    // of two readings is growth beyond the earlier peak, not memory in use.
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

// permessage-deflate of aPlainMiB MiB of zeros wrapped again by deflate-frame: a few KiB.
Bytes NestedBomb(std::size_t aPlainMiB)
{
    CompressionClient perMessage(true, false), perFrame(false, true);
    const Bytes zeros(1024 * 1024, 0);
    Bytes inner, outer;
    // The second argument is true only in the last round, so the zeros form one deflate stream
    // that is ended once; for 256 MiB that is round 255.
    for (std::size_t i = 0; i < aPlainMiB; ++i)
        perMessage.E.WriteStream(zeros, i + 1 == aPlainMiB, inner);
    perFrame.E.WriteStream(inner, true, outer);
    // 0xC1 is FIN, RSV1 and the text opcode, which marks the payload as compressed.
    return ClientFrame(0xC1, outer);
}

// A fresh client still gets its echo.
void ExpectServing(Server& s)
{
    auto other = Open(s.Port, "permessage-deflate");
    // ASSERT_EQ returns from this helper only, not from the calling test; it skips the echo on a
    // connection that was not upgraded.
    ASSERT_EQ(other.Head.rfind("HTTP/1.1 101 ", 0), 0u) << other.Head;
    CompressionClient codec;
    EXPECT_EQ(EchoOf(*other.Client, codec, ToBytes("still here"), true), ToBytes("still here"));
}

} // namespace

TEST(LoopbackCompression, BrowserOfferIsAnsweredAndEveryEchoIsCompressed)
{
    Server s;
    s.S.SetActive(true);
    auto opened = Open(s.Port, "permessage-deflate; client_max_window_bits");
    // The offer names client_max_window_bits without a value, which leaves the choice to the
    // server; 15 is the largest window.
    EXPECT_NE(opened.Head.find("\r\nSec-WebSocket-Extensions: permessage-deflate;client_max_window_bits=15\r\n"),
              std::string::npos)
        << opened.Head;
    CompressionClient codec;
    // Plain frames of 0 and 100 bytes fit the 7-bit length, while 70000 and 1 MiB exceed 65535 and
    // need the 64-bit one. Alternating compressed and plain messages on one connection also shows
    // that a plain one does not upset the compression state.
    for (const std::size_t size : {0u, 100u, 70000u, 1u << 20}) {
        const Bytes noise = Noise(size);
        EXPECT_TRUE(EchoOf(*opened.Client, codec, noise, true) == noise) << size;
        EXPECT_TRUE(EchoOf(*opened.Client, codec, noise, false) == noise) << size << " sent plain";
    }
    EXPECT_TRUE(s.ErrorsSeen().empty());
}

TEST(LoopbackCompression, RepeatedTextCrossesTheWireAsAFewBytes)
{
    Server s;
    s.S.SetActive(true);
    auto opened = Open(s.Port, "permessage-deflate");
    CompressionClient codec;
    const std::string text(1 << 20, 'x');
    Send(*opened.Client, codec.Frame(1, text));
    const auto r = ReadFrames(*opened.Client, 1, 20000ms);
    // Deflate can shrink a run of one letter about a thousandfold, so 1 MiB comes to little more
    // than 1 KiB; an uncompressed echo would miss this bound by far.
    EXPECT_LT(r.Wire.size(), 8u * 1024);
    EXPECT_EQ(codec.Read(r.Frames()), text);
}

TEST(LoopbackCompression, RefusedWindowSizeFailsTheHandshakeWithItsValue)
{
    Server s;
    s.S.SetActive(true);
    // 7 lies just below the permitted range of 8 to 15.
    auto opened = Open(s.Port, "permessage-deflate; client_max_window_bits=7");
    EXPECT_EQ(opened.Head, "") << "no HTTP answer at all";
    EXPECT_TRUE(opened.Client->ClosedByPeer(5000ms));
    EXPECT_TRUE(WaitUntil([&] { return !s.ErrorsSeen().empty(); }));
    EXPECT_EQ(s.ErrorsSeen(), std::vector<std::string>{"Invalid Value for WindowBits 7"});
    ExpectServing(s);
}

TEST(LoopbackCompression, DataThatDoesNotInflateDropsThatConnectionOnly)
{
    Server s;
    s.S.SetActive(true);
    auto bad = Open(s.Port, "permessage-deflate");
    // The first byte ff has both block type bits set, a type that deflate reserves, so inflating
    // fails at the first block.
    Send(*bad.Client, ClientFrame(0xC1, FromHex("ff ee dd cc bb aa")));
    const auto r = ReadFrames(*bad.Client, 1);
    EXPECT_TRUE(r.Closed);
    EXPECT_TRUE(r.Wire.empty()) << "dropped without a close frame: " << Hex(r.Wire);
    EXPECT_TRUE(WaitUntil([&] { return !s.ErrorsSeen().empty(); }));
    EXPECT_EQ(s.ErrorsSeen(), std::vector<std::string>{"Error Deflating Frame."});
    ExpectServing(s);
}

TEST(LoopbackCompression, DeflateBombIsClosedWith1009BeforeItsMemoryIsSpent)
{
    Server s;
    s.MaxMessageSize = 1024 * 1024;
    s.S.SetActive(true);
    const Bytes bomb = NestedBomb(256);
    auto opened = Open(s.Port, "x-webkit-deflate-frame, permessage-deflate");
    // The outer layer of the bomb is deflate-frame; without that extension the rest of the test
    // would check something else.
    ASSERT_NE(opened.Head.find("x-webkit-deflate-frame"), std::string::npos) << opened.Head;
    // Read after the bomb is built, so the memory spent on building it is already part of the
    // peak.
    const auto before = PeakRssKiB();
    Send(*opened.Client, bomb);
    const auto r = ReadFrames(*opened.Client, 2);
    // 88 02 is a final close frame with two payload bytes, and 03 f1 is 3 * 256 + 241 = 1009.
    EXPECT_EQ(Hex(r.Wire), "88 02 03 f1");
    EXPECT_TRUE(r.Closed);
    EXPECT_TRUE(WaitUntil([&] { return !s.ErrorsSeen().empty(); }));
    EXPECT_EQ(s.ErrorsSeen(), std::vector<std::string>{"Message too big"});
    // The bound is 64 * 1024 KiB, or 64 MiB, a quarter of what the bomb would unpack to.
    EXPECT_LT(PeakRssKiB() - before, 64 * 1024) << bomb.size() << " bytes stand for 256 MiB";
    ExpectServing(s);
}

TEST(LoopbackCompression, PeerThatLeavesInsideACompressedFrameHarmsNoOne)
{
    Server s;
    s.S.SetActive(true);
    {
        auto leaving = Open(s.Port, "permessage-deflate");
        CompressionClient codec;
        const Bytes frame = codec.Frame(2, Noise(50000));
        // The header announces the full payload but half of the frame follows, so the server is
        // left waiting inside it.
        Send(*leaving.Client, Bytes(frame.begin(), frame.begin() + static_cast<long>(frame.size() / 2)));
        // Lets the server take in the first half before the end of the block destroys the client.
        std::this_thread::sleep_for(50ms);
    }
    ExpectServing(s);
    EXPECT_TRUE(s.ErrorsSeen().empty());
}

TEST(LoopbackCompression, PeerThatStopsReadingIsClosedAtItsBound)
{
    constexpr std::int64_t kBound = 512 * 1024;
    Server s;
    s.S.Options().MaxWriteBufferSize = kBound;
    s.S.SetActive(true);
    auto stuck = Open(s.Port, "permessage-deflate");
    ASSERT_TRUE(WaitUntil([&] { return s.FirstConnection() != nullptr; }));
    const auto conn = s.FirstConnection();
    const Bytes noise = Noise(64 * 1024); // does not shrink: the queue grows by its size
    int sent = 0;
    // Nothing reads from stuck, so once the socket buffers are full the writes pile up in the
    // server. 2000 rounds of 64 KiB are 125 MiB, which ends the loop even if the close never
    // comes.
    while (conn->TCPConnection()->Connected() && sent < 2000) {
        try {
            conn->WriteData(noise);
        } catch (const std::exception&) {
            break; // written after the close
        }
        ++sent;
    }
    EXPECT_LT(sent, 2000) << "never closed";
    EXPECT_TRUE(WaitUntil([&] {
        // Looks for a fragment in each error, so the rest of the text and other errors reported
        // beside it do not matter.
        for (const auto& e : s.ErrorsSeen())
            if (e.find("bytes would wait to be sent") != std::string::npos)
                return true;
        return false;
    }));
    ExpectServing(s);
}

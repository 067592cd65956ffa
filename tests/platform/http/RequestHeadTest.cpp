#include "platform/http/RequestHead.h"

#include <gtest/gtest.h>

#include <string>

using qel::platform::http::HeadProbe;
using qel::platform::http::ProbeRequestHead;

namespace {

HeadProbe Probe(const std::string& text, std::size_t maxHead = qel::platform::http::kMaxRequestHeadSize)
{
    return ProbeRequestHead({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}, maxHead).Kind;
}

const std::string kUpgrade = "GET /chat HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                             "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";

} // namespace

// Cut anywhere after its method, a request head is waited for; whole, it is complete.
TEST(RequestHead, EveryCutOfAHeadWaitsAndTheWholeIsComplete)
{
    for (std::size_t cut = 4; cut < kUpgrade.size(); ++cut)
        EXPECT_EQ(Probe(kUpgrade.substr(0, cut)), HeadProbe::Waiting) << cut;
    const auto whole = ProbeRequestHead({reinterpret_cast<const std::uint8_t*>(kUpgrade.data()), kUpgrade.size()});
    EXPECT_EQ(whole.Kind, HeadProbe::Complete);
    EXPECT_EQ(whole.HeadLength, kUpgrade.size());
}

TEST(RequestHead, KindsOfFirstBytes)
{
    const std::string hixie = "GET / HTTP/1.1\r\nHost: x\r\nSec-WebSocket-Key1: 4 @1  46546xW%0l 1 5\r\n"
                              "Sec-WebSocket-Key2: 12998 5 Y3 1  .P00\r\n\r\n";
    const struct {
        std::string Input;
        HeadProbe Kind;
    } cases[] = {
        {"POST /x HTTP/1.1\r\nContent-Length: 5\r\n\r\nab", HeadProbe::Complete}, // the body is not waited for
        {"GET / HTTP/1.0\r\n\r\n", HeadProbe::Complete},
        {hixie, HeadProbe::Waiting},             // its eight key bytes are still to come
        {hixie + "12345678", HeadProbe::Complete},
        {"PRI * HTTP/2.0\r\n", HeadProbe::Waiting}, // could be the HTTP/2 preface
        {"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", HeadProbe::Other},
        {"<policy-file-request/>", HeadProbe::Other},
        {"hello", HeadProbe::Other}, // no request line: classified on what came
        {"HELLO THERE\r\n", HeadProbe::Other},
        {std::string("\x8A\x00", 2), HeadProbe::Other},
        {"GET / HTTP/1.1\nHost: x\n\n", HeadProbe::Other}, // bare line feeds: left to the pipeline to refuse
        {"GET /" + std::string(100, 'a'), HeadProbe::TooLarge},
        {"GET / HTTP/1.1\r\nX-Long: " + std::string(100, 'a') + "\r\n", HeadProbe::TooLarge},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Probe(c.Input, c.Kind == HeadProbe::TooLarge ? 64 : 64 * 1024), c.Kind) << c.Input;
}

// Only a body whose length the head gives, and that needs no answer first, may be gathered.
TEST(RequestHead, TheBodyDeclaredByLength)
{
    const struct {
        std::string Head;
        std::uint64_t Body;
    } cases[] = {
        {"POST /x HTTP/1.1\r\nContent-Length: 10\r\n\r\n", 10},
        {"POST /x HTTP/1.1\r\nContent-Length: 0\r\n\r\n", 0},
        {"GET /x HTTP/1.1\r\nHost: x\r\n\r\n", 0},
        {"POST /x HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n", 0},
        {"POST /x HTTP/1.1\r\nContent-Length: 10\r\nExpect: 100-continue\r\n\r\n", 0},
    };
    for (const auto& c : cases) {
        const auto probe = ProbeRequestHead({reinterpret_cast<const std::uint8_t*>(c.Head.data()), c.Head.size()});
        EXPECT_EQ(probe.Kind, HeadProbe::Complete) << c.Head;
        EXPECT_EQ(probe.DeclaredBody, c.Body) << c.Head;
    }
}

// The head comes back parsed: names without regard to case, values trimmed of white space,
// and an upgrade read from the Upgrade field's token list alone.
TEST(RequestHead, ParsedHeadTellsAnUpgradeByItsFields)
{
    const struct {
        std::string Fields;
        bool Upgrade;
    } cases[] = {
        {"Upgrade: websocket\r\n", true},
        {"Upgrade:websocket\r\n", true},
        {"upgrade: WebSocket\r\n", true},
        {"UPGRADE: \t websocket \t \r\n", true},
        {"Upgrade: h2c, websocket\r\n", true},
        {"Upgrade: h2c\r\nUpgrade: websocket\r\n", true},
        {"Upgrade: websocketx\r\n", false},
        {"Upgrade: web socket\r\n", false},
        {"X-Upgrade: websocket\r\n", false},
        {"Upgrade-Insecure-Requests: 1\r\nX: websocket\r\n", false},
        {"", false},
    };
    for (const auto& c : cases) {
        const std::string head = "GET /chat HTTP/1.1\r\nHost: x\r\n" + c.Fields + "\r\n";
        const auto probe = ProbeRequestHead({reinterpret_cast<const std::uint8_t*>(head.data()), head.size()});
        ASSERT_EQ(probe.Kind, HeadProbe::Complete) << c.Fields;
        EXPECT_EQ(qel::platform::http::AsksToUpgradeTo(probe.Head, "websocket"), c.Upgrade) << c.Fields;
        EXPECT_EQ(probe.Head.Headers.Value("host"), "x");
    }
    const std::string spaced = "GET / HTTP/1.1\r\nSec-WebSocket-Key: \t abc== \t\r\n\r\n";
    const auto probe = ProbeRequestHead({reinterpret_cast<const std::uint8_t*>(spaced.data()), spaced.size()});
    EXPECT_EQ(probe.Head.Headers.Value("sec-websocket-key"), "abc==");
}

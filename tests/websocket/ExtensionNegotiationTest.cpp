// Negotiating the compression extensions from a client's offer: which become active, the
// response lines, the window sizes refused, and the client's offers.
#include "qelWebSocket_Extensions.h"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>

using namespace qel;

namespace {

// What the server allows, as opposed to what the client offers; an extension needs both to become
// active.
struct Enabled {
    bool PerMessage;
    bool DeflateFrame;
};

void Configure(TqelWSExtensions& e, Enabled aEnabled)
{
    e.SetMode(appServer);
    e.PerMessage_Deflate().SetEnabled(aEnabled.PerMessage);
    e.DeflateFrame().SetEnabled(aEnabled.DeflateFrame);
}

std::vector<std::string> ResponseLines(const TqelWSExtensions& e)
{
    // Filled with one complete header line for each active extension, or left empty when none is.
    std::vector<std::string> lines;
    e.WriteHeader(lines);
    return lines;
}

// Returns the text of the exception, or an empty string when the offer is decoded without one. A
// table row with an empty error therefore means that the offer is accepted.
std::string RaisedBy(Enabled aEnabled, const std::string& aOffer)
{
    TqelWSExtensions e;
    Configure(e, aEnabled);
    try {
        e.DecodeExtensions(aOffer);
    } catch (const std::runtime_error& error) {
        return error.what();
    }
    return {};
}

// The first value is for permessage-deflate, the second for deflate-frame.
constexpr Enabled kPerMessage{true, false};
constexpr Enabled kDeflateFrame{false, true};
constexpr Enabled kBoth{true, true};
constexpr Enabled kNone{false, false};
const std::string kPrefix = "Sec-WebSocket-Extensions: ";

} // namespace

// An empty list of lines means that nothing was negotiated. A window parameter without a value is
// answered with 15, the default, and one with a value is repeated. When both extensions are
// enabled, the order of the offer decides: permessage-deflate first excludes the other,
// deflate-frame first lets both in.
TEST(ExtensionNegotiation, OffersAndTheResponseLines)
{
    struct Case {
        const char* name;
        Enabled enabled;
        std::string offer;
        std::vector<std::string> lines;
    } cases[] = {
        {"browser offer", kPerMessage, "permessage-deflate; client_max_window_bits",
         {kPrefix + "permessage-deflate;client_max_window_bits=15"}},
        {"window sizes echoed in the client's order", kPerMessage,
         "permessage-deflate; server_max_window_bits=12; client_max_window_bits=10",
         {kPrefix + "permessage-deflate;server_max_window_bits=12;client_max_window_bits=10"}},
        {"no context takeover both ways", kPerMessage,
         "permessage-deflate; client_no_context_takeover; server_no_context_takeover",
         {kPrefix + "permessage-deflate;client_no_context_takeover;server_no_context_takeover"}},
        {"server window without a value", kPerMessage, "permessage-deflate;server_max_window_bits",
         {kPrefix + "permessage-deflate;server_max_window_bits=15"}},
        {"unknown parameter dropped", kPerMessage, "permessage-deflate; x=1; client_max_window_bits",
         {kPrefix + "permessage-deflate;client_max_window_bits=15"}},
        {"name in any case", kPerMessage, "PerMessage-Deflate", {kPrefix + "permessage-deflate"}},
        {"nothing enabled", kNone, "permessage-deflate, x-webkit-deflate-frame", {}},
        {"other extension only", kPerMessage, "x-webkit-deflate-frame", {}},
        {"deflate-frame", kDeflateFrame, "x-webkit-deflate-frame", {kPrefix + "x-webkit-deflate-frame"}},
        {"deflate-frame parameters ignored", kDeflateFrame, "x-webkit-deflate-frame; max_window_bits=10",
         {kPrefix + "x-webkit-deflate-frame"}},
        {"permessage-deflate first wins alone", kBoth, "permessage-deflate, x-webkit-deflate-frame",
         {kPrefix + "permessage-deflate"}},
        {"deflate-frame first: both", kBoth, "x-webkit-deflate-frame, permessage-deflate",
         {kPrefix + "permessage-deflate", kPrefix + "x-webkit-deflate-frame"}},
        {"a later entry clears deflate-frame", kDeflateFrame, "x-webkit-deflate-frame, foo", {}},
        {"no offer", kBoth, "", {}},
    };
    for (const auto& c : cases) {
        // Each case gets its own object, since decoding an offer changes its settings.
        TqelWSExtensions e;
        Configure(e, c.enabled);
        e.DecodeExtensions(c.offer);
        // The response names permessage-deflate first even where the client offered it second.
        EXPECT_EQ(ResponseLines(e), c.lines) << c.name;
        // The flags and the list are other views of the same result, so they must agree with the
        // lines: two lines, two names, both flags true; no lines, no names, both flags false.
        EXPECT_EQ(e.ExtensionNegotiated(), !c.lines.empty()) << c.name;
        EXPECT_EQ(e.Compression(), !c.lines.empty()) << c.name;
        EXPECT_EQ(e.GetList().size(), c.lines.size()) << c.name;
    }
}

TEST(ExtensionNegotiation, ListNamesPerMessageDeflateFirst)
{
    TqelWSExtensions e;
    Configure(e, kBoth);
    // Here no space follows the comma, unlike in the offers above, and the names still have to be
    // told apart.
    e.DecodeExtensions("x-webkit-deflate-frame,permessage-deflate");
    EXPECT_EQ(e.GetList(), (std::vector<std::string>{"permessage-deflate", "x-webkit-deflate-frame"}));
    EXPECT_EQ(e.List(), e.GetList());
}

TEST(ExtensionNegotiation, RefusedWindowSizesFailWithTheirValue)
{
    // The error repeats the value as the client wrote it, so "ten" appears as text and a missing
    // value leaves the message ending in a space. 7 and 16 lie just outside the allowed 8 to 15,
    // while 8 itself passes.
    struct Case {
        std::string offer;
        std::string error;
    } cases[] = {
        {"permessage-deflate; client_max_window_bits=7", "Invalid Value for WindowBits 7"},
        {"permessage-deflate; server_max_window_bits=16", "Invalid Value for WindowBits 16"},
        {"permessage-deflate; client_max_window_bits=ten", "Invalid Value for WindowBits ten"},
        {"permessage-deflate; server_max_window_bits=", "Invalid Value for WindowBits "},
        {"permessage-deflate; client_max_window_bits=8", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(RaisedBy(kPerMessage, c.offer), c.error) << c.offer;
}

TEST(ExtensionNegotiation, WindowBitsSettersTakeEightToFifteen)
{
    TqelWSExtensions e;
    // Both ends of the range belong to it. 15 comes last, so it is the value left in place for the
    // check at the end.
    for (const std::int32_t bits : {8, 15}) {
        EXPECT_NO_THROW(e.DeflateFrame().SetWindowBits(bits));
        EXPECT_NO_THROW(e.PerMessage_Deflate().SetServerMaxWindowBits(bits));
        EXPECT_NO_THROW(e.PerMessage_Deflate().SetClientMaxWindowBits(bits));
    }
    for (const std::int32_t bits : {7, 16, -1}) {
        const std::string text = "Invalid Value for WindowBits " + std::to_string(bits);
        // Wrapping the three setters as functions lets one try block check them all. The lambdas
        // hold references to e and bits, which is sound because they run within the same pass of
        // the loop.
        for (auto set : std::initializer_list<std::function<void()>>{
                 [&] { e.DeflateFrame().SetWindowBits(bits); },
                 [&] { e.PerMessage_Deflate().SetServerMaxWindowBits(bits); },
                 [&] { e.PerMessage_Deflate().SetClientMaxWindowBits(bits); }}) {
            try {
                set();
                // ADD_FAILURE records the failure without throwing, so the remaining setters and
                // values are still tried.
                ADD_FAILURE() << bits << " was taken";
            } catch (const std::runtime_error& error) {
                EXPECT_EQ(error.what(), text);
            }
        }
    }
    // A refused value must leave the setting alone: after 8, 15 and the refused 7, 16 and -1 it is
    // still 15.
    EXPECT_EQ(e.DeflateFrame().WindowBits(), 15);
}

TEST(ExtensionNegotiation, NegotiationChangesTheConnectionsCopyOnly)
{
    TqelWSExtensions server;
    Configure(server, kPerMessage);
    TqelWSExtensions connection;
    // The copy has to be made before the offer is decoded, because it brings along which
    // extensions the server allows. From then on the two objects must share nothing that
    // negotiation changes.
    connection.Assign(server);
    connection.DecodeExtensions("permessage-deflate; client_max_window_bits=9; server_no_context_takeover");
    EXPECT_EQ(connection.PerMessage_Deflate().ClientMaxWindowBits(), 9);
    EXPECT_TRUE(connection.PerMessage_Deflate().ServerNoContextTakeOver());
    EXPECT_TRUE(connection.PerMessage_Deflate().Active());
    // The client's 9 is stored in the connection only. If it reached the server's object, the next
    // connection copied from it would start with a limit its client never asked for.
    EXPECT_EQ(server.PerMessage_Deflate().ClientMaxWindowBits(), 15);
    EXPECT_FALSE(server.PerMessage_Deflate().ServerNoContextTakeOver());
    EXPECT_FALSE(server.PerMessage_Deflate().Active());
    EXPECT_FALSE(server.ExtensionNegotiated());
}

TEST(ExtensionNegotiation, ClientModeOffersTheEnabledExtensions)
{
    TqelWSExtensions e;
    e.SetMode(appClient);
    e.PerMessage_Deflate().SetEnabled(true);
    e.DeflateFrame().SetEnabled(true);
    // In client mode WriteHeader writes offers from what is enabled, with no negotiation before
    // it. The window parameter carries no value here, and a space follows the semicolon, which the
    // server's responses leave out.
    EXPECT_EQ(ResponseLines(e), (std::vector<std::string>{kPrefix + "permessage-deflate; client_max_window_bits",
                                                          kPrefix + "x-webkit-deflate-frame"}));
}

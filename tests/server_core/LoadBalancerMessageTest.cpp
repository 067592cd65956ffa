// The load-balancer link's message forms: announcements byte for byte, the length-prefixed text
// and binary forms in both directions, long headers, refused input and binding lines.
#include "qelBase_Classes.h"
#include "qelWebSocket_LoadBalancer_Message.h"

#include <gtest/gtest.h>

using namespace qel;

namespace {

std::vector<std::uint8_t> Bytes(std::string_view aText) { return {aText.begin(), aText.end()}; }

std::string Padded(std::size_t aValue, std::size_t aDigits)
{
    std::string text = std::to_string(aValue);
    return std::string(aDigits > text.size() ? aDigits - text.size() : 0, '0') + text;
}

} // namespace

TEST(LoadBalancerMessage, AnnouncementsAreCompactJSONWithMembersInOrder)
{
    EXPECT_EQ(TqelWSLoadBalancerServerData{"S-1"}.Write(), R"({"method":"qel@lb@server@data","guid":"S-1"})");
    EXPECT_EQ((TqelWSLoadBalancerServerBinding{"10.0.0.1", 8443, true}.Write()),
              R"({"method":"qel@lb@server@binding","host":"10.0.0.1","port":8443,"ssl":true})");
    EXPECT_EQ((TqelWSLoadBalancerClientConnection{false, "ABC", "::1", "news\r\nsport", "chat"}.Write()),
              R"({"method":"qel@lb@client@connection","active":false,"guid":"ABC","ip":"::1",)"
              R"("channel":"news\r\nsport","protocol":"chat"})");
}

TEST(LoadBalancerMessage, AnnouncementsReadBack)
{
    TqelWSLoadBalancerAnnouncement a;
    ASSERT_TRUE(TqelWSLoadBalancerAnnouncement::Read(
        TqelWSLoadBalancerClientConnection{true, "G", "127.0.0.1", "a\"b\r\nc", "chat"}.Write(), a));
    EXPECT_EQ(a.Method, kLoadBalancerMethodClientConnection);
    EXPECT_TRUE(a.Connection.Active);
    EXPECT_EQ(a.Connection.Channel, "a\"b\r\nc");
    ASSERT_TRUE(TqelWSLoadBalancerAnnouncement::Read(TqelWSLoadBalancerServerBinding{"h", 81, false}.Write(), a));
    EXPECT_EQ(a.Binding.Host, "h");
    EXPECT_EQ(a.Binding.Port, 81);
    EXPECT_FALSE(a.Binding.SSL);
    EXPECT_FALSE(TqelWSLoadBalancerAnnouncement::Read(R"({"method":"other"})", a));
    EXPECT_FALSE(TqelWSLoadBalancerAnnouncement::Read("qel@lb@server@ready", a));
}

TEST(LoadBalancerMessage, TextFormIsThreeDigitHeaderLengthThenHeaderThenText)
{
    const TqelWSLoadBalancerMessage m{"", "news", "chat", "A,B", "C", "hello 123{}"};
    const std::string header = R"({"guid":"","channel":"news","protocol":"chat","include":"A,B","exclude":"C"})";
    EXPECT_EQ(m.Write(), Padded(header.size(), 3) + header + "hello 123{}");
    const std::string bare = R"({"guid":"X","channel":"","protocol":"","include":"","exclude":""})";
    EXPECT_EQ((TqelWSLoadBalancerMessage{"X", {}, {}, {}, {}, {}}.Write()), "0" + std::to_string(bare.size()) + bare);
}

TEST(LoadBalancerMessage, TextWrittenByAnotherPeerIsRead)
{
    // Members in another order, some missing, blanks: as any JSON writer may send them.
    const std::string header = R"({ "exclude" : "", "guid":"ABC", "channel":"room" })";
    const std::string wire = Padded(header.size(), 3) + header + "the text";
    TqelWSLoadBalancerMessage m;
    std::string error;
    ASSERT_TRUE(TqelWSLoadBalancerMessage::Read(wire, m, error)) << error;
    EXPECT_EQ(m.Guid, "ABC");
    EXPECT_EQ(m.Channel, "room");
    EXPECT_EQ(m.Protocol, "");
    EXPECT_EQ(m.Text, "the text");
}

TEST(LoadBalancerMessage, TextRoundTripsKeepEveryCharacter)
{
    struct Case {
        const char* Name;
        TqelWSLoadBalancerMessage Message;
    };
    const std::string longList = [] {
        std::string list;
        for (int i = 0; i < 60; ++i)
            list += (i ? "," : "") + std::string(32, static_cast<char>('A' + i % 26));
        return list;
    }();
    const Case cases[] = {
        {"plain broadcast", {"", "", "", "", "", "hi"}},
        {"empty text", {"G", "", "", "", "", ""}},
        {"quotes and backslashes", {"", "a\"b\\c", "p/q", "", "", "x\"y"}},
        {"characters beyond ASCII", {"", "ch\xC3\xA4nnel \xF0\x9F\x98\x80", "", "", "", "t\xC3\xA9xt \xF0\x9F\x98\x80"}},
        {"text that looks like a header", {"", "", "", "", "", "012{\"guid\":\"Z\"}"}},
        {"header of a thousand characters and more", {"", "room", "", longList, longList, "payload"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        const std::string wire = c.Message.Write();
        TqelWSLoadBalancerMessage back;
        std::string error;
        ASSERT_TRUE(TqelWSLoadBalancerMessage::Read(wire, back, error)) << error;
        EXPECT_EQ(back.Guid, c.Message.Guid);
        EXPECT_EQ(back.Channel, c.Message.Channel);
        EXPECT_EQ(back.Protocol, c.Message.Protocol);
        EXPECT_EQ(back.Include, c.Message.Include);
        EXPECT_EQ(back.Exclude, c.Message.Exclude);
        EXPECT_EQ(back.Text, c.Message.Text);
    }
    const std::string wide = TqelWSLoadBalancerMessage{"", "", "", longList, "", ""}.Write();
    EXPECT_EQ(wide.find('{'), 4u) << "a header of 1000 characters or more takes four digits";
}

TEST(LoadBalancerMessage, HeaderLengthCountsUTF16Units)
{
    // A peer that writes characters beyond ASCII unescaped counts them as UTF-16 units.
    const std::string header = "{\"guid\":\"\",\"channel\":\"\xF0\x9F\x98\x80\xC3\xA4\"}"; // 2 + 1 units
    const std::string wire = Padded(header.size() - 4 - 2 + 3, 3) + header + "rest";
    TqelWSLoadBalancerMessage m;
    std::string error;
    ASSERT_TRUE(TqelWSLoadBalancerMessage::Read(wire, m, error)) << error;
    EXPECT_EQ(m.Channel, "\xF0\x9F\x98\x80\xC3\xA4");
    EXPECT_EQ(m.Text, "rest");
}

TEST(LoadBalancerMessage, MalformedTextMessagesAreRefusedWithTheirReason)
{
    struct Case {
        std::string Wire;
        std::string_view Error;
    };
    const Case cases[] = {
        {"", kLoadBalancerBadLength},
        {"12", kLoadBalancerBadLength},
        {"1a{}", kLoadBalancerBadLength},
        {"abc{}", kLoadBalancerBadLength},
        {"1234567890{}", kLoadBalancerBadLength},
        {"999{}", kLoadBalancerShortMessage},
        {"0005{}", kLoadBalancerShortMessage},
        {"002[]", kLoadBalancerBadHeader},
        {"003{\"}", kLoadBalancerBadHeader},
        {"005{\"a\"}", kLoadBalancerBadHeader},
        {"010{\"guid\":1}", kLoadBalancerBadHeader},
        {"014{\"channel\":[]}", kLoadBalancerBadHeader},
        {"004\"ab\"", kLoadBalancerBadHeader},
        // The last unit would split a character beyond the basic plane.
        {"003{\"\xF0\x9F\x98\x80", kLoadBalancerShortMessage},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Wire);
        TqelWSLoadBalancerMessage m;
        std::string error;
        EXPECT_FALSE(TqelWSLoadBalancerMessage::Read(c.Wire, m, error));
        EXPECT_EQ(error, c.Error);
    }
}

TEST(LoadBalancerMessage, BinaryFormIsTenDigitIdentifierLengthThenIdentifierThenData)
{
    const std::vector<std::uint8_t> data{0x00, 0xFF, '0', '1'};
    EXPECT_EQ((TqelWSLoadBalancerBinary{"ABC", {}, {}, {}, {}, data}.Write()),
              Bytes(std::string("0000000003ABC") + std::string("\x00\xFF" "01", 4)));
    EXPECT_EQ((TqelWSLoadBalancerBinary{"", {}, {}, {}, {}, data}.Write()),
              Bytes(std::string("0000000000") + std::string("\x00\xFF" "01", 4)));

    struct Case {
        const char* Name;
        TqelWSLoadBalancerBinary Message;
    };
    const Case cases[] = {
        {"to one connection", {"ABC", {}, {}, {}, {}, data}},
        {"broadcast whose data starts with digits", {"", {}, {}, {}, {}, Bytes("0000000005XXXXX")}},
        {"broadcast to a channel and sub-protocol", {"", "news", "chat", "I", "E", data}},
        {"empty data", {"ABC", {}, {}, {}, {}, {}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        TqelWSLoadBalancerBinary back;
        std::string error;
        ASSERT_TRUE(TqelWSLoadBalancerBinary::Read(c.Message.Write(), back, error)) << error;
        EXPECT_EQ(back.Guid, c.Message.Guid);
        EXPECT_EQ(back.Channel, c.Message.Channel);
        EXPECT_EQ(back.Protocol, c.Message.Protocol);
        EXPECT_EQ(back.Include, c.Message.Include);
        EXPECT_EQ(back.Exclude, c.Message.Exclude);
        EXPECT_EQ(back.Data, c.Message.Data);
    }
}

TEST(LoadBalancerMessage, MalformedBinaryMessagesAreRefusedWithTheirReason)
{
    struct Case {
        std::string Wire;
        std::string_view Error;
    };
    const Case cases[] = {
        {"", kLoadBalancerBadLength},
        {"000000001", kLoadBalancerBadLength},
        {"00000000x1AB", kLoadBalancerBadLength},
        {"-000000001AB", kLoadBalancerBadLength},
        {"0000000005AB", kLoadBalancerShortMessage},
        {"9999999999", kLoadBalancerShortMessage},
        {"0000000003{x}", kLoadBalancerBadHeader},
        {"0000000001{", kLoadBalancerBadHeader},
        {"0000000012{\"guid\":\"A\"}", kLoadBalancerBadHeader},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Wire);
        TqelWSLoadBalancerBinary m;
        std::string error;
        EXPECT_FALSE(TqelWSLoadBalancerBinary::Read(Bytes(c.Wire), m, error));
        EXPECT_EQ(error, c.Error);
    }
}

TEST(LoadBalancerMessage, BindingLinesGiveSchemeHostAndPort)
{
    struct Case {
        std::string Line;
        bool Announced;
        std::string Host;
        std::int32_t Port;
        bool SSL;
    };
    const Case cases[] = {
        {"WSS://lb.example.com:8443", true, "lb.example.com", 8443, true},
        {"wss:host:443", true, "host", 443, true},
        {"ws://10.0.0.7:80", true, "10.0.0.7", 80, false},
        {"http:/a/b/:1", true, "ab", 1, false},
        {"wss://no-port", false, "", 0, false},
        {"a:b:c:d", false, "", 0, false},
        {"", false, "", 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Line);
        const auto binding = ParseLoadBalancerBinding(c.Line);
        ASSERT_EQ(binding.has_value(), c.Announced);
        if (!binding)
            continue;
        EXPECT_EQ(binding->Host, c.Host);
        EXPECT_EQ(binding->Port, c.Port);
        EXPECT_EQ(binding->SSL, c.SSL);
    }
    for (const char* bad : {"ws:host:http", "ws:host:", "ws:host:80x", "ws:host:99999999999"}) {
        SCOPED_TRACE(bad);
        EXPECT_THROW(ParseLoadBalancerBinding(bad), TqelWSException);
    }
}

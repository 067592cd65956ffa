// The message shapes the RTCMultiConnection signaling server takes apart and rewrites.
#include "qelJSON.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace qel;

namespace {

// Uses EXPECT rather than ASSERT, because ASSERT needs a function returning void. After a failed
// read the test therefore goes on with whatever the document kept.
IqelJSON Read(std::string_view aText) {
    auto doc = std::make_shared<TqelJSON>();
    EXPECT_TRUE(doc->Read(aText)) << aText;
    return doc;
}

// Already in the form the writer gives, with no blanks between tokens and the literals in small
// letters. Only such a text can be compared character for character after a round trip.
const std::string kOpenRoomArg =
    R"({"sessionid":"room-7f3a","session":{"audio":true,"video":true,"oneway":false},)"
    R"("mediaConstraints":{"audio":true,"video":{"mandatory":{},"optional":[{"facingMode":"user"}]}},)"
    R"("sdpConstraints":{"mandatory":{"OfferToReceiveAudio":true,"OfferToReceiveVideo":true},"optional":[{"VoiceActivityDetection":false}]},)"
    R"("streams":[],"extra":{"fullName":"Zo\u00eb"},"password":"","identifier":"","maxParticipantsAllowed":1000,"transmitRoomOnRtcmConnection":false})";

// The \r\n here are backslash sequences in a raw string, not line ends. The text also mixes an
// escaped slash with plain ones and holds the number 1.0e0, and each must survive as written. The
// outer extra has to remain the last member: a room case cuts the final two braces and appends
// _room with new ones, which only then lands inside extra.
const std::string kOffer =
    R"({"remoteUserId":"user-b","message":{"type":"offer","sdp":"v=0\r\no=- 4611731400430051336 2 IN IP4 127.0.0.1\r\n)"
    R"(s=-\r\nt=0 0\r\na=group:BUNDLE 0 1\r\na=msid-semantic: WMS stream\/1\r\nm=audio 9 UDP/TLS/RTP/SAVPF 111\r\n)"
    R"(a=rtpmap:111 opus/48000/2\r\na=fmtp:111 minptime=10;useinbandfec=1\r\n",)"
    R"("remotePeerSdpConstraints":{"OfferToReceiveAudio":true,"OfferToReceiveVideo":true},"renegotiatingPeer":false,)"
    R"("connectionDescription":{"remoteUserId":"user-b","message":{"newParticipationRequest":true,"isOneWay":false,)"
    R"("isDataOnly":false,"localPeerSdpConstraints":{"OfferToReceiveAudio":true},"remotePeerSdpConstraints":{"OfferToReceiveAudio":true}},)"
    R"("sender":"user-a","password":false},"dontGetRemoteStream":false,"extra":{"fullName":"Ann"},)"
    R"("streamsToShare":{"stream-1":{"isAudio":false,"isVideo":true,"isScreen":false}},"isFirefoxOffered":false},)"
    R"("sender":"user-a","extra":{"fullName":"Ann","camera":1.0e0}})";

// remoteUserId must stay first with the value user-b, because the broadcast test cuts this text by
// the length of that opening.
const std::string kCandidate =
    R"({"remoteUserId":"user-b","message":{"candidate":"candidate:842163049 1 udp 1677729535 192.0.2.10 52107 typ srflx )"
    R"(raddr 0.0.0.0 rport 0 generation 0 ufrag sK8c network-cost 999","sdpMid":"0","sdpMLineIndex":0},"sender":"user-a"})";

// Event packets after the Socket.IO header, read and written back unchanged.
TEST(JSONSignaling, UntouchedMessagesWriteBackCharacterForCharacter) {
    const std::vector<std::string> messages = {
        R"(["open-room",)" + kOpenRoomArg + "]",
        R"(["join-room",{"sessionid":"room-7f3a","session":{"audio":true,"video":true},"extra":{},"password":""}])",
        R"(["check-presence","room-7f3a"])",
        R"(["RTCMultiConnection-Message",)" + kOffer + "]",
        R"(["RTCMultiConnection-Message",)" + kCandidate + "]",
        R"(["extra-data-updated",{"fullName":"Ann"}])",
        kOffer,
        kCandidate,
    };
    for (const auto& m : messages) {
        SCOPED_TRACE(m.substr(0, 40));
        EXPECT_EQ(Read(m)->Text(), m);
    }
}

TEST(JSONSignaling, OpenRoomIsAnArrayOfNameAndObject) {
    auto packet = Read(R"(["open-room",)" + kOpenRoomArg + "]");
    ASSERT_EQ(packet->Count(), 2);
    EXPECT_EQ(packet->Item(0)->Value(), "open-room");
    // The nested object's value is its whole JSON text, which is why the next step can read it as
    // a document of its own.
    EXPECT_EQ(packet->Item(1)->Value(), kOpenRoomArg);
    auto arg = Read(packet->Item(1)->Value());
    ASSERT_TRUE(arg->Node("sessionid"));
    EXPECT_EQ(arg->Node("sessionid")->Value(), "room-7f3a");
    EXPECT_EQ(arg->Node("extra")->Node("fullName")->Value(), R"(Zo\u00eb)");
}

TEST(JSONSignaling, MissingItemsAndMembersAreNone) {
    auto packet = Read(R"(["check-presence"])");
    // An index past the end and an unknown name both give a null handle, so a caller has to test
    // it before going further.
    EXPECT_EQ(packet->Item(1), nullptr);
    EXPECT_EQ(Read(R"({"session":{}})")->Node("sessionid"), nullptr);
}

struct RoomCase {
    const char* Name;
    std::string Message;
    std::string Relayed;
};

void PrintTo(const RoomCase& c, std::ostream* os) { *os << c.Name; }

// A message relayed to one user gains extra._room.isFull = false after what was there.
const std::vector<RoomCase> kRoomCases = {
    {"ExistingExtraGainsRoomLast", R"({"remoteUserId":"b","message":{"type":"answer"},"sender":"a","extra":{"fullName":"Ann","n":1}})",
     R"({"remoteUserId":"b","message":{"type":"answer"},"sender":"a","extra":{"fullName":"Ann","n":1,"_room":{"isFull":false}}})"},
    {"EmptyExtraGainsRoom", R"({"remoteUserId":"b","extra":{}})",
     R"({"remoteUserId":"b","extra":{"_room":{"isFull":false}}})"},
    {"NoExtraGetsNewMemberLast", R"({"remoteUserId":"b","sender":"a"})",
     R"({"remoteUserId":"b","sender":"a","extra":{"_room":{"isFull":false}}})"},
    {"ExistingRoomIsReused", R"({"remoteUserId":"b","extra":{"_room":{"isFull":true,"size":2},"x":1}})",
     R"({"remoteUserId":"b","extra":{"_room":{"isFull":false,"size":2},"x":1}})"},
    {"OfferKeepsItsSessionDescription", kOffer,
     kOffer.substr(0, kOffer.size() - 2) + R"(,"_room":{"isFull":false}}})"},
};

class JSONSignalingRoom : public ::testing::TestWithParam<RoomCase> {};

TEST_P(JSONSignalingRoom, RelayAddsRoomStateInsideExtra) {
    auto doc = Read(GetParam().Message);
    auto addRoom = [&] {
        // Each AddObject finds the member or creates it, and JSONObject steps into its nested
        // document. With {"_room":{"isFull":true,"size":2},"x":1} as extra, both objects are
        // reused: isFull turns false where it stands, while size and x keep their values and
        // places.
        doc->AddObject("extra", "")->JSONObject()->AddObject("_room", "")->JSONObject()->AddPair("isFull", false);
    };
    addRoom();
    EXPECT_EQ(doc->Text(), GetParam().Relayed);
    addRoom(); // a second relay of the same document changes nothing
    EXPECT_EQ(doc->Text(), GetParam().Relayed);
}

INSTANTIATE_TEST_SUITE_P(Cases, JSONSignalingRoom, ::testing::ValuesIn(kRoomCases),
                         [](const auto& info) { return std::string(info.param.Name); });

TEST(JSONSignaling, BroadcastRewritesOnlyTheRecipient) {
    auto doc = Read(kCandidate);
    // Everything after the recipient's value: the opening is 24 characters long, so the tail
    // starts with the comma before message.
    const std::string tail = kCandidate.substr(std::string(R"({"remoteUserId":"user-b")").size());
    for (const char* user : {"user-c", "user-d"}) {
        // The one document is changed again for the next user, so user-d replaces user-c and
        // nothing of the earlier round may remain.
        doc->Node("remoteUserId")->SetValue(user);
        EXPECT_EQ(doc->Text(), std::string(R"({"remoteUserId":")") + user + "\"" + tail);
    }
}

} // namespace

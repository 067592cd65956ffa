/*
 * Runs the signalling side of RTCMultiConnection over Socket.IO: it serves the demo pages, gives
 * each session a user id, tracks who is in which room and relays messages between users of a room.
 * A session first gets its record and claims its id; then its events are dispatched by name to
 * handlers that enter rooms, answer presence or relay. Rooms, the sessions by user id and the
 * rooms by user id are shared state under FRoomsLock. The room helpers take no lock themselves and
 * rely on the caller holding it. When a session ends, it leaves its rooms and gives up its id.
 */
#include "qelWebSocket_Server_API_RTCMultiConnection.h"

#include "qelJSON.h"
#include "platform/core/Guid.h"
#include "platform/core/ResourceTable.h"
#include "platform/http/UrlCoding.h"

namespace qel {

namespace {

constexpr std::string_view kResourceScript = "QEL_JS_RTCMULTICONNECTION";
constexpr std::string_view kResourceStyle = "QEL_CSS_RTCMULTICONNECITON";

// For text in its real form, such as a user id or a constant. Text that still has its JSON escapes
// would be escaped a second time; LiteralOfRead handles that case.
std::string Quoted(std::string_view aText)
{
    return "\"" + EscapeJSONString(aText) + "\"";
}

// A string as read from JSON keeps its escapes: quote it as it is unless it holds a bare quote
// or control character (it then came from something other than a JSON string).
std::string LiteralOfRead(const std::string& aRaw)
{
    // A backslash makes the scan skip the character after it, so a\"b counts as plain and is
    // wrapped unchanged, while a"b has a bare quote and goes through Quoted.
    bool plain = true;
    for (std::size_t i = 0; i < aRaw.size() && plain; ++i) {
        // Where char is signed, UTF-8 bytes above 0x7F would be negative and pass for control
        // characters; the cast prevents that.
        const auto c = static_cast<unsigned char>(aRaw[i]);
        if (c == '\\')
            ++i;
        else if (c == '"' || c < 0x20)
            plain = false;
    }
    return plain ? "\"" + aRaw + "\"" : Quoted(aRaw);
}

// The text of an item of a JSON array, or of an object member; empty when absent.
std::string ItemText(const TqelJSON& aDocument, std::int32_t aIndex)
{
    const auto item = aDocument.Item(aIndex);
    return item ? item->Value() : std::string();
}

// An absent member and an empty one look the same in the result. A caller that must tell them
// apart tests Node first, as EnterRoom does for "sessionid".
std::string MemberText(const TqelJSON& aDocument, std::string_view aName)
{
    const auto member = aDocument.Node(aName);
    return member ? member->Value() : std::string();
}

// Sets a member to a JSON string, whatever it held; appended when absent.
void SetStringMember(TqelJSON& aDocument, std::string_view aName, const std::string& aValue)
{
    auto member = aDocument.Node(aName);
    if (!member)
        member = aDocument.AddPair(aName);
    // The member may have held an object, number or boolean, so its object, type and quoting are
    // all reset before the new text goes in. The value is stored escaped, the form in which values
    // are read.
    member->SetJSONObject(nullptr);
    member->SetJSONType(qelJSONString);
    member->SetQuoted(true);
    member->SetValue(EscapeJSONString(aValue));
}

// Node hands back a single member and so cannot reveal a repeated name; counting over the whole
// list can. Null entries count as 0.
std::int32_t MembersNamed(const TqelJSON& aDocument, std::string_view aName)
{
    std::int32_t count = 0;
    for (const auto& member : aDocument.List())
        count += member && member->Name() == aName ? 1 : 0;
    return count;
}

// What RTCMultiConnection sends to a room id when it joins: {"message":{"newParticipationRequest":true}}.
bool IsParticipationRequest(const TqelJSON& aMessage)
{
    const auto inner = aMessage.Node("message");
    if (!inner || inner->JSONType() != qelJSONObject)
        return false;
    // The flag has to be a JSON boolean: the string "true" does not make a message a participation
    // request.
    const auto flag = inner->JSONObject()->Node("newParticipationRequest");
    return flag && flag->JSONType() == qelJSONBoolean && flag->Value() == "true";
}

// An open-room request for a one-way session: its "session" says "oneway" or "broadcast".
bool OpensOneWay(const TqelJSON& aRequest)
{
    const auto session = aRequest.Node("session");
    if (!session || session->JSONType() != qelJSONObject)
        return false;
    // Unlike the participation flag, these are compared by text alone, with no check of their
    // type. Either one being "true" is enough.
    const auto& members = *session->JSONObject();
    return MemberText(members, "oneway") == "true" || MemberText(members, "broadcast") == "true";
}

// Null for a null session, for one whose record DoSessionEnded has cleared, and for one holding
// data of another type, so callers test the result before use.
std::shared_ptr<TqelWSServerApiData_RTCMultiConnection> RecordOf(const TqelSocketIOSessionPtr& aSession)
{
    return aSession ? std::dynamic_pointer_cast<TqelWSServerApiData_RTCMultiConnection>(aSession->ApiData())
                    : nullptr;
}

} // namespace

TqelWSServerApiData_RTCMultiConnection RTCMultiConnectionRecordFromQuery(const std::string& aQuery)
{
    // A missing parameter leaves an empty string; ClaimUserId later replaces an empty user id with
    // a new one. The room named here is only noted: a session enters a room through an open-room
    // or join-room request.
    TqelWSServerApiData_RTCMultiConnection record;
    record.UserId = platform::http::FindRawParam(aQuery, "userid", true).value_or("");
    record.Room = platform::http::FindRawParam(aQuery, "sessionid", true).value_or("");
    return record;
}

std::shared_ptr<TqelWSRTCMultiConnectionUser> TqelWSRTCMultiConnectionUsers::GetUser(const std::string& aUserId) const
{
    return std::dynamic_pointer_cast<TqelWSRTCMultiConnectionUser>(GetItem(aUserId));
}

// ---- Pages ----------------------------------------------------------------------------------

void TqelWSServer_API_RTCMultiConnection::Loaded()
{
    TqelWSServer_API_SocketIO::Loaded();
    // The page paths come from the settings, while the script and the style sheet have fixed
    // paths.
    const auto& pages = FRTCMultiConnection.HTMLDocuments;
    AddResource("/qelRTCMultiConnection.js", std::string(kResourceScript));
    AddResource(pages.VideoConferencing, "QEL_HTML_RTCMULTICONNECTION_VIDEOCONFERENCING");
    AddResource(pages.ScreenSharing, "QEL_HTML_RTCMULTICONNECTION_SCREENSHARING");
    AddResource(pages.VideoBroadcasting, "QEL_HTML_RTCMULTICONNECTION_VIDEOBROADCASTING");
    AddResource("/qelRTCMultiConnection.css", std::string(kResourceStyle));
}

std::string TqelWSServer_API_RTCMultiConnection::DoLoadResource(const std::string& aName)
{
    return std::string(platform::core::FindResource(aName));
}

void TqelWSServer_API_RTCMultiConnection::DoProcessHTTPResource(const TqelHTTPRequest& aRequest,
                                                                TqelHTTPResponse& aResponse)
{
    // Placeholders are filled in place in the content already loaded for the response; content of
    // any other document is left as it is.
    if (FRTCMultiConnection.HTMLDocuments.IsHTMLDocument(aRequest.Document))
        aResponse.Content = ReplaceRTCMultiConnectionPlaceholders(aResponse.Content, FRTCMultiConnection);
}

// ---- Sessions -------------------------------------------------------------------------------

void TqelWSServer_API_RTCMultiConnection::DoSessionStarted(const TqelSocketIOSessionPtr& aSession)
{
    const auto record =
        std::make_shared<TqelWSServerApiData_RTCMultiConnection>(RTCMultiConnectionRecordFromQuery(aSession->Query()));
    // The record is attached before the id is claimed. Once the session stands in FUserSessions,
    // other sessions can reach it through SharedRoom, which reads this record.
    aSession->SetApiData(record);
    {
        std::lock_guard l(FRoomsLock);
        // A refused session stays connected and keeps its record, but EnterRoom and DoMessageEvent
        // ignore its requests. The lock covers just the claim, so it is released before the base
        // class is called and the refusal is sent.
        record->Refused = !ClaimUserId(aSession, *record);
    }
    TqelWSServer_API_SocketIO::DoSessionStarted(aSession);
    // As RTCMultiConnection's own server: the client picks a new id and comes back with it.
    if (record->Refused)
        Send(aSession, "42[" + Quoted(kUserIdAlreadyTaken) + "," + Quoted(record->UserId) + "," +
                           Quoted(platform::core::NewGuidText()) + "]");
}

void TqelWSServer_API_RTCMultiConnection::DoSessionEnded(const TqelSocketIOSessionPtr& aSession)
{
    if (const auto record = RecordOf(aSession)) {
        std::lock_guard l(FRoomsLock);
        // LeaveRoom does not touch Entered, so the loop can walk it; it is cleared only
        // afterwards. A refused session has entered nothing, and ReleaseUserId leaves the id with
        // its real holder.
        for (const auto& room : record->Entered)
            LeaveRoom(room, record->UserId, aSession);
        record->Entered.clear();
        ReleaseUserId(aSession, *record);
    }
    // From here on RecordOf gives null for this session, so a late request finds no record and is
    // dropped.
    aSession->SetApiData(nullptr);
    TqelWSServer_API_SocketIO::DoSessionEnded(aSession);
}

bool TqelWSServer_API_RTCMultiConnection::ClaimUserId(const TqelSocketIOSessionPtr& aSession,
                                                      TqelWSServerApiData_RTCMultiConnection& aRecord)
{
    if (aRecord.UserId.empty())
        aRecord.UserId = platform::core::NewGuidText();
    // try_emplace keeps an existing holder. If session A holds "alice" and B arrives with the same
    // id, B is refused while A is live, but takes the id over once A has ended. The caller holds
    // FRoomsLock.
    auto [holder, claimed] = FUserSessions.try_emplace(aRecord.UserId, aSession);
    // A holder that has ended and not yet left gives way.
    if (!claimed && holder->second != aSession && holder->second->Ended())
        holder->second = aSession;
    return holder->second == aSession;
}

void TqelWSServer_API_RTCMultiConnection::ReleaseUserId(const TqelSocketIOSessionPtr& aSession,
                                                        const TqelWSServerApiData_RTCMultiConnection& aRecord)
{
    // The session is compared as well as the id: after a takeover the entry belongs to the newer
    // session and must survive the end of the older one.
    if (const auto holder = FUserSessions.find(aRecord.UserId);
        holder != FUserSessions.end() && holder->second == aSession)
        FUserSessions.erase(holder);
}

// ---- Rooms and users --------------------------------------------------------------------------

TqelSocketIOSessionPtr TqelWSServer_API_RTCMultiConnection::FindUser(const std::string& aUserId) const
{
    std::lock_guard l(FRoomsLock);
    const auto holder = FUserSessions.find(aUserId);
    return holder == FUserSessions.end() ? nullptr : holder->second;
}

TqelWSRTCMultiConnectionRoomPtr TqelWSServer_API_RTCMultiConnection::SharedRoom(
    const TqelWSServerApiData_RTCMultiConnection& aFrom, const std::string& aToUserId) const
{
    // Decides whether one user may reach another: both must have entered the same room. With the
    // sender in a and b and the recipient in b and c, the result is b. An unknown recipient, or
    // the sender's own id, gives null.
    const auto holder = FUserSessions.find(aToUserId);
    if (holder == FUserSessions.end() || aToUserId == aFrom.UserId)
        return nullptr;
    const auto to = RecordOf(holder->second);
    for (const auto& name : aFrom.Entered) {
        const auto room = to && to->Entered.contains(name) ? FindRoom(name) : nullptr;
        // The recipient's record and the room's user list are kept separately, so both have to
        // agree before the room counts as shared.
        if (room && room->Users().GetUser(aToUserId))
            return room;
    }
    return nullptr;
}

TqelWSRTCMultiConnectionRoomPtr TqelWSServer_API_RTCMultiConnection::FindRoom(const std::string& aRoom) const
{
    // Takes no lock, since its callers here already hold FRoomsLock. Null when there is no such
    // room.
    return std::dynamic_pointer_cast<TqelWSRTCMultiConnectionRoom>(FRooms.GetItem(aRoom));
}

TqelWSRTCMultiConnectionRoomPtr TqelWSServer_API_RTCMultiConnection::FindRoomOfUser(const std::string& aUserId) const
{
    std::lock_guard l(FRoomsLock);
    const auto found = FRoomsOfUser.find(aUserId);
    if (found == FRoomsOfUser.end())
        return nullptr;
    // DeleteUser erases a list as soon as it is empty, so an entry found here names at least one
    // room, and a single one needs no scan.
    if (found->second.size() == 1)
        return FindRoom(found->second.front());
    // In several rooms: the first in the rooms' own order, as a scan finds it.
    for (const auto& item : FRooms.Snapshot()) {
        auto room = std::dynamic_pointer_cast<TqelWSRTCMultiConnectionRoom>(item);
        if (room && room->Users().GetUser(aUserId))
            return room;
    }
    return nullptr;
}

std::size_t TqelWSServer_API_RTCMultiConnection::RoomCount() const
{
    return static_cast<std::size_t>(FRooms.GetCount());
}

TqelWSRTCMultiConnectionRoomPtr TqelWSServer_API_RTCMultiConnection::CreateRoom(const std::string& aRoom)
{
    // Does not check for a room of the same name; EnterRoom does so first, under the same lock.
    // The room starts empty, and the user added next becomes its first user, which one-way
    // broadcasting treats as the owner.
    auto room = std::make_shared<TqelWSRTCMultiConnectionRoom>(aRoom, FRTCMultiConnection.MessageEventName);
    FRooms.AddItem(room);
    return room;
}

void TqelWSServer_API_RTCMultiConnection::DeleteRoom(const std::string& aRoom)
{
    // Removes the room alone and leaves FRoomsOfUser and the sessions' Entered untouched.
    // LeaveRoom therefore calls it only after the last user has gone.
    FRooms.DeleteItem(aRoom);
}

bool TqelWSServer_API_RTCMultiConnection::AddUserToRoom(const std::string& aRoom, const TqelSocketIOSessionPtr& aSession)
{
    const auto record = RecordOf(aSession);
    const auto room = FindRoom(aRoom);
    if (!room || !record)
        return false;
    auto& users = room->Users();
    // The id may already be listed, when the same session joins again or a newer one has taken
    // over from an ended one. The old entry is then replaced so that messages go to the current
    // session, without a second "connected" notice or a second room in FRoomsOfUser.
    const bool returning = users.ExtractItem(record->UserId) != nullptr;
    users.AddItem(std::make_shared<TqelWSRTCMultiConnectionUser>(record->UserId, aSession));
    if (!returning)
        FRoomsOfUser[record->UserId].push_back(aRoom);
    if (!returning)
        DoNotifyUsers(*room, "connected", record->UserId);
    return true;
}

void TqelWSServer_API_RTCMultiConnection::LeaveRoom(const std::string& aRoom, const std::string& aUserId,
                                                    const TqelSocketIOSessionPtr& aSession)
{
    const auto room = FindRoom(aRoom);
    if (!room)
        return;
    DeleteUser(*room, aUserId, aSession);
    // Counted after the removal. If DeleteUser kept the user because a newer connection owns the
    // entry, the count is not zero and the room stays.
    if (room->Users().GetCount() == 0)
        DeleteRoom(aRoom);
}

bool TqelWSServer_API_RTCMultiConnection::DeleteUser(TqelWSRTCMultiConnectionRoom& aRoom, const std::string& aUserId,
                                                     const TqelSocketIOSessionPtr& aSession)
{
    const auto user = aRoom.Users().GetUser(aUserId);
    if (!user || user->Connection() != aSession)
        return false; // the id was taken over by a newer connection, which stays
    aRoom.Users().DeleteItem(aUserId);
    if (const auto found = FRoomsOfUser.find(aUserId); found != FRoomsOfUser.end()) {
        // Keeps FRoomsOfUser in step with the room's user list; FindRoomOfUser relies on there
        // being no empty lists.
        std::erase(found->second, aRoom.Room());
        if (found->second.empty())
            FRoomsOfUser.erase(found);
    }
    DoNotifyUsers(aRoom, "disconnected", aUserId);
    return true;
}

void TqelWSServer_API_RTCMultiConnection::DoNotifyUsers(TqelWSRTCMultiConnectionRoom& aRoom, const std::string& aKind,
                                                        const std::string& aUserId)
{
    // For "connected" and alice this gives 42["user-connected","alice"], where 42 marks a
    // Socket.IO event message. The user concerned is skipped in the loop, so only the others hear
    // of it.
    const std::string packet = "42[\"user-" + aKind + "\"," + Quoted(aUserId) + "]";
    for (const auto& item : aRoom.Users().Snapshot()) {
        auto user = std::dynamic_pointer_cast<TqelWSRTCMultiConnectionUser>(item);
        if (user && user->UserId() != aUserId)
            Send(user->Connection(), packet);
    }
}

// ---- Requests -------------------------------------------------------------------------------

void TqelWSServer_API_RTCMultiConnection::Ack(const TqelSocketIOSessionPtr& aSession, const std::string& aAckId,
                                              const std::string& aJSONArray)
{
    // An empty id means the client asked for no acknowledgement, so handlers can call this without
    // checking.
    if (!aAckId.empty())
        SendAck(aSession, aAckId, aJSONArray);
}

void TqelWSServer_API_RTCMultiConnection::DoSocketIOJSONMessage(const TqelSocketIOSessionPtr& aConnection,
                                                                const std::string& aHeader, const std::string& aJSON,
                                                                const std::string& aRawMessage)
{
    TqelJSON packet;
    packet.Read(aJSON);
    // The packet is an array with the event name first and its argument second, as in
    // ["join-room",{"sessionid":"r1"}].
    const std::string name = ItemText(packet, 0);
    const auto argument = [&packet] { return ItemText(packet, 1); };
    const std::string ack = AckId(aHeader);
    // The fixed names are tested before the configurable message event, so they win if the
    // settings use one of them.
    if (name == "extra-data-updated")
        DoExtraDataUpdated(aConnection, argument());
    else if (name == "open-room")
        DoOpenRoom(aConnection, argument(), ack);
    else if (name == "join-room")
        DoJoinRoom(aConnection, argument(), ack);
    else if (name == "check-presence")
        DoCheckPresence(aConnection, argument(), ack);
    else if (name == FRTCMultiConnection.MessageEventName)
        DoMessageEvent(aConnection, packet);
    // Runs for every event, including those handled above, and passes on the text as received.
    TqelWSServer_API_SocketIO::DoSocketIOJSONMessage(aConnection, aHeader, aJSON, aRawMessage);
}

void TqelWSServer_API_RTCMultiConnection::DoOpenRoom(const TqelSocketIOSessionPtr& aConnection,
                                                     const std::string& aText, const std::string& aAckId)
{
    EnterRoom(aConnection, aText, aAckId, true);
}

void TqelWSServer_API_RTCMultiConnection::DoJoinRoom(const TqelSocketIOSessionPtr& aConnection,
                                                     const std::string& aText, const std::string& aAckId)
{
    EnterRoom(aConnection, aText, aAckId, false);
}

void TqelWSServer_API_RTCMultiConnection::EnterRoom(const TqelSocketIOSessionPtr& aConnection,
                                                    const std::string& aText, const std::string& aAckId,
                                                    bool aOpen)
{
    TqelJSON request;
    request.Read(aText);
    // A request without a room name gets no acknowledgement at all, whereas one refused over the
    // room's state is answered with false.
    if (!request.Node("sessionid"))
        return;
    const std::string room = MemberText(request, "sessionid");
    // Held from the check for the room to the entry into it. Otherwise two sessions opening the
    // same name could both find it free, or a room could be deleted between a join's check and its
    // entry.
    std::lock_guard l(FRoomsLock);
    const auto record = RecordOf(aConnection);
    // A session that has ended has left its rooms already and enters none; nor does one whose
    // user id was another's.
    if (!record || record->Refused || aConnection->Ended())
        return;
    // Refused when both sides are equal: opening a room that exists (true, true) or joining one
    // that does not (false, false).
    if ((FindRoom(room) != nullptr) == aOpen) { // opening needs a new room, joining an existing one
        Ack(aConnection, aAckId, "[false," + Quoted(kRoomNotAvailable) + "]");
        return;
    }
    if (aOpen)
        CreateRoom(room)->SetOneWay(OpensOneWay(request));
    // Room holds just the latest room and replaces the one from the query. Leaving and relaying go
    // by Entered, which keeps the earlier rooms too.
    record->Room = room;
    record->Entered.insert(room); // so the user leaves the room when it goes
    AddUserToRoom(room, aConnection);
    Ack(aConnection, aAckId, "[true]");
}

void TqelWSServer_API_RTCMultiConnection::DoCheckPresence(const TqelSocketIOSessionPtr& aConnection,
                                                          const std::string& aRoom, const std::string& aAckId)
{
    bool exists = false;
    {
        // Only the lookup needs the lock. The answer describes that moment, and the room may come
        // or go before the client acts on it.
        std::lock_guard l(FRoomsLock);
        exists = FindRoom(aRoom) != nullptr;
    }
    // The room name arrived as JSON text with its escapes, so it is echoed by LiteralOfRead;
    // Quoted would turn a\"b into a\\\"b. The two flags are constants and do not depend on the
    // room.
    Ack(aConnection, aAckId,
        std::string("[") + (exists ? "true" : "false") + "," + LiteralOfRead(aRoom) +
            R"(,{"_room":{"isFull":false,"isPasswordProtected":false}}])");
}

// ---- Relay ----------------------------------------------------------------------------------

std::string TqelWSServer_API_RTCMultiConnection::RelayPacket(const TqelWSRTCMultiConnectionRoom& aRoom,
                                                             const TqelJSON& aDocument) const
{
    return "42[" + Quoted(aRoom.MessageEventName()) + ", " + aDocument.Text() + "]";
}

void TqelWSServer_API_RTCMultiConnection::DoMessageEvent(const TqelSocketIOSessionPtr& aConnection,
                                                         const TqelJSON& aPacket)
{
    // An object argument is used as it was read; any other is read as JSON text.
    TqelJSON text;
    const auto item = aPacket.Item(1);
    const bool object = item && item->JSONType() == qelJSONObject;
    if (!object)
        text.Read(item ? item->Value() : std::string());
    // Refers either to the object inside the packet or to the local text, so the edits below
    // change the caller's packet in the first case. The base handler is unaffected, as it is given
    // the original JSON text.
    TqelJSON& message = object ? *item->JSONObject() : text;
    // A name given twice would be read one way here and another by the recipient.
    if (MembersNamed(message, "remoteUserId") != 1 || MembersNamed(message, "sender") > 1)
        return;
    // Names either a user or a room; which one is settled by trying RelayToRoom first and
    // RelayToUser if that declines.
    const std::string target = MemberText(message, "remoteUserId");
    std::lock_guard l(FRoomsLock);
    const auto record = RecordOf(aConnection);
    if (!record || record->Refused)
        return;
    // Whatever sender the client wrote is replaced by the id its session claimed: if alice sends
    // "sender":"bob", the recipient still sees alice.
    SetStringMember(message, "sender", record->UserId);
    if (!RelayToRoom(aConnection, *record, target, message))
        RelayToUser(*record, target, message);
}

bool TqelWSServer_API_RTCMultiConnection::RelayToRoom(const TqelSocketIOSessionPtr& aSender,
                                                      const TqelWSServerApiData_RTCMultiConnection& aRecord,
                                                      const std::string& aRoom, TqelJSON& aMessage)
{
    // False hands the message on to RelayToUser, which treats the target as a user id. A room is
    // addressed only by a participation request from a session that has entered it.
    if (!IsParticipationRequest(aMessage) || !aRecord.Entered.contains(aRoom))
        return false;
    const auto room = FindRoom(aRoom);
    if (!room)
        return false;
    DoBroadcastMessage(*room, aSender, aMessage, room->OneWay());
    return true;
}

void TqelWSServer_API_RTCMultiConnection::RelayToUser(const TqelWSServerApiData_RTCMultiConnection& aRecord,
                                                      const std::string& aUserId, TqelJSON& aMessage)
{
    // Without a shared room the message is dropped, and the sender is not told.
    if (const auto room = SharedRoom(aRecord, aUserId))
        DoSendMessage(*room, aUserId, aMessage);
}

void TqelWSServer_API_RTCMultiConnection::DoBroadcastMessage(TqelWSRTCMultiConnectionRoom& aRoom,
                                                             const TqelSocketIOSessionPtr& aSender,
                                                             TqelJSON& aDocument, bool aOwnerOnly)
{
    for (const auto& item : aRoom.Users().Snapshot()) {
        auto user = std::dynamic_pointer_cast<TqelWSRTCMultiConnectionUser>(item);
        if (user && user->Connection() != aSender) {
            // The document is reused, with the target rewritten for each recipient. If carol asks
            // room r holding alice, bob and carol, alice gets it with remoteUserId alice and bob
            // with bob.
            SetStringMember(aDocument, "remoteUserId", user->UserId());
            Send(user->Connection(), RelayPacket(aRoom, aDocument));
        }
        // Stops after the first entry whether or not anything was sent, so a request by the first
        // user of a one-way room reaches nobody.
        if (aOwnerOnly)
            return; // the owner is the first user
    }
}

void TqelWSServer_API_RTCMultiConnection::DoSendMessage(TqelWSRTCMultiConnectionRoom& aRoom,
                                                        const std::string& aUserId, TqelJSON& aDocument)
{
    const auto user = aRoom.Users().GetUser(aUserId);
    if (!user)
        return;
    // Puts "extra":{"_room":{"isFull":false}} into the message before it is sent. Broadcast
    // requests go out without this.
    aDocument.AddObject("extra", "")->JSONObject()->AddObject("_room", "")->JSONObject()->AddPair("isFull", false);
    Send(user->Connection(), RelayPacket(aRoom, aDocument));
}

} // namespace qel

#pragma once
// The signaling server of the RTCMultiConnection browser library: rooms and their users,
// presence notices, the answers to open, join and presence requests, and the relay of
// signaling messages; it also serves the pages, their script bundle and style sheet.
#include "qelWebSocket_Classes_Queues.h"
#include "qelWebSocket_Server_API_RTCMultiConnection_Options.h"
#include "qelWebSocket_Server_API_SocketIO.h"

#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>
#include <unordered_map>

namespace qel {

class TqelJSON;

inline constexpr std::string_view kRoomNotAvailable = "Room not available";
// Told to a client whose user id another live session holds: the old id, then a fresh one.
inline constexpr std::string_view kUserIdAlreadyTaken = "userid-already-taken";

// What a client announced in its query (who it is and the room it means), and the rooms it
// has entered since, all of which it leaves when its session ends. Guarded by the rooms' lock
// once the session has started.
class TqelWSServerApiData_RTCMultiConnection : public TqelWSServerApiData {
public:
    std::string UserId;
    std::string Room; // from the query, then the room last entered
    std::set<std::string> Entered;
    // Another live session held the id it claimed: it was told so and takes part in nothing.
    bool Refused = false;
};

class TqelWSRTCMultiConnectionUser : public TqelQueueItemBase {
public:
    TqelWSRTCMultiConnectionUser(std::string aUserId, TqelSocketIOSessionPtr aSession)
        : TqelQueueItemBase(std::move(aUserId)), FSession(std::move(aSession)) {}
    const std::string& UserId() const { return ID(); }
    // The client's session, whichever transport it is on.
    const TqelSocketIOSessionPtr& Connection() const { return FSession; }

private:
    TqelSocketIOSessionPtr FSession;
};

class TqelWSRTCMultiConnectionUsers : public TqelQueue {
public:
    TqelWSRTCMultiConnectionUsers() { SetOwnObjects(true); }
    std::shared_ptr<TqelWSRTCMultiConnectionUser> GetUser(const std::string& aUserId) const;
};

class TqelWSRTCMultiConnectionRoom : public TqelQueueItemBase {
public:
    TqelWSRTCMultiConnectionRoom(std::string aRoom, std::string aMessageEventName)
        : TqelQueueItemBase(std::move(aRoom)), FMessageEventName(std::move(aMessageEventName)) {}
    const std::string& Room() const { return ID(); }
    const std::string& MessageEventName() const { return FMessageEventName; }
    TqelWSRTCMultiConnectionUsers& Users() { return FUsers; }
    // Opened for a one-way session (a broadcast): a participation request goes to its owner,
    // the first user, alone.
    bool OneWay() const { return FOneWay; }
    void SetOneWay(bool aValue) { FOneWay = aValue; }

private:
    const std::string FMessageEventName;
    bool FOneWay = false;
    TqelWSRTCMultiConnectionUsers FUsers;
};

using TqelWSRTCMultiConnectionRoomPtr = std::shared_ptr<TqelWSRTCMultiConnectionRoom>;

class TqelWSRTCMultiConnectionRooms : public TqelQueue {
public:
    TqelWSRTCMultiConnectionRooms() { SetOwnObjects(true); }
};

class TqelWSServer_API_RTCMultiConnection : public TqelWSServer_API_SocketIO {
public:
    ~TqelWSServer_API_RTCMultiConnection() override { Shutdown(); }
    TqelWSRTCMultiConnection_Options& RTCMultiConnection() { return FRTCMultiConnection; }
    const TqelWSRTCMultiConnection_Options& RTCMultiConnection() const { return FRTCMultiConnection; }
    void SetRTCMultiConnection(const TqelWSRTCMultiConnection_Options& aValue) { FRTCMultiConnection = aValue; }

    TqelWSRTCMultiConnectionRoomPtr FindRoom(const std::string& aRoom) const;
    // The first room, in the order rooms were made, that has a user with this id.
    TqelWSRTCMultiConnectionRoomPtr FindRoomOfUser(const std::string& aUserId) const;
    std::size_t RoomCount() const;
    // The live session that holds a user id; nullptr when none does.
    TqelSocketIOSessionPtr FindUser(const std::string& aUserId) const;

protected:
    void Loaded() override;
    void DoProcessHTTPResource(const TqelHTTPRequest& aRequest, TqelHTTPResponse& aResponse) override;
    std::string DoLoadResource(const std::string& aName) override;
    void DoSessionStarted(const TqelSocketIOSessionPtr& aSession) override;
    void DoSessionEnded(const TqelSocketIOSessionPtr& aSession) override;
    void DoSocketIOJSONMessage(const TqelSocketIOSessionPtr& aConnection, const std::string& aHeader,
                               const std::string& aJSON, const std::string& aRawMessage) override;

    virtual void DoExtraDataUpdated(const TqelSocketIOSessionPtr&, const std::string&) {}
    virtual void DoOpenRoom(const TqelSocketIOSessionPtr& aConnection, const std::string& aText,
                            const std::string& aAckId);
    virtual void DoJoinRoom(const TqelSocketIOSessionPtr& aConnection, const std::string& aText,
                            const std::string& aAckId);
    virtual void DoCheckPresence(const TqelSocketIOSessionPtr& aConnection, const std::string& aRoom,
                                 const std::string& aAckId);
    // aPacket: the event's array, its message at index 1.
    virtual void DoMessageEvent(const TqelSocketIOSessionPtr& aConnection, const TqelJSON& aPacket);

    // To every other user of the room (to its owner alone when aOwnerOnly), each copy naming its
    // recipient as "remoteUserId".
    void DoBroadcastMessage(TqelWSRTCMultiConnectionRoom& aRoom, const TqelSocketIOSessionPtr& aSender,
                            TqelJSON& aDocument, bool aOwnerOnly = false);
    // To one user of the room, marked as coming from a room that is not full.
    void DoSendMessage(TqelWSRTCMultiConnectionRoom& aRoom, const std::string& aUserId, TqelJSON& aDocument);

private:
    // A session's claim to the user id of its query: true when it holds the id now (a session
    // without one is given a fresh id); false when another live session holds it.
    bool ClaimUserId(const TqelSocketIOSessionPtr& aSession, TqelWSServerApiData_RTCMultiConnection& aRecord);
    void ReleaseUserId(const TqelSocketIOSessionPtr& aSession, const TqelWSServerApiData_RTCMultiConnection& aRecord);
    // A room both users are in (the first by name); nullptr when they share none.
    TqelWSRTCMultiConnectionRoomPtr SharedRoom(const TqelWSServerApiData_RTCMultiConnection& aFrom,
                                               const std::string& aToUserId) const;
    // A participation request to a room the sender is in; false when the message is not one.
    bool RelayToRoom(const TqelSocketIOSessionPtr& aSender, const TqelWSServerApiData_RTCMultiConnection& aRecord,
                     const std::string& aRoom, TqelJSON& aMessage);
    // To a user the sender shares a room with; dropped otherwise.
    void RelayToUser(const TqelWSServerApiData_RTCMultiConnection& aRecord, const std::string& aUserId,
                     TqelJSON& aMessage);
    // Opens (aOpen) or joins the room a request names, and answers its acknowledgement.
    void EnterRoom(const TqelSocketIOSessionPtr& aConnection, const std::string& aText, const std::string& aAckId,
                   bool aOpen);
    TqelWSRTCMultiConnectionRoomPtr CreateRoom(const std::string& aRoom);
    void DeleteRoom(const std::string& aRoom);
    // Puts the session's user into the room; a user id already there is taken over by it.
    bool AddUserToRoom(const std::string& aRoom, const TqelSocketIOSessionPtr& aSession);
    // Takes the session's user out of the room (when the entry is still its own) and removes the
    // room when it is then empty.
    void LeaveRoom(const std::string& aRoom, const std::string& aUserId, const TqelSocketIOSessionPtr& aSession);
    // Removes the user when the entry is this session's; true when removed.
    bool DeleteUser(TqelWSRTCMultiConnectionRoom& aRoom, const std::string& aUserId,
                    const TqelSocketIOSessionPtr& aSession);
    void DoNotifyUsers(TqelWSRTCMultiConnectionRoom& aRoom, const std::string& aKind, const std::string& aUserId);
    void Ack(const TqelSocketIOSessionPtr& aSession, const std::string& aAckId, const std::string& aJSONArray);
    std::string RelayPacket(const TqelWSRTCMultiConnectionRoom& aRoom, const TqelJSON& aDocument) const;

    TqelWSRTCMultiConnection_Options FRTCMultiConnection;
    // Rooms first, then a room's users: every room operation holds this lock.
    mutable std::recursive_mutex FRoomsLock;
    TqelWSRTCMultiConnectionRooms FRooms;
    // The rooms each user is in, in the order entered (under FRoomsLock).
    std::unordered_map<std::string, std::vector<std::string>> FRoomsOfUser;
    // The live session holding each user id (under FRoomsLock).
    std::unordered_map<std::string, TqelSocketIOSessionPtr> FUserSessions;
};

// The component a program places: the signaling server with its options and pages.
class TqelWSAPIServer_RTCMultiConnection : public TqelWSServer_API_RTCMultiConnection {};

// The record a client's query names: "userid" and "sessionid", names without case, values as
// written (still URL-encoded).
TqelWSServerApiData_RTCMultiConnection RTCMultiConnectionRecordFromQuery(const std::string& aQuery);

} // namespace qel

#pragma once
// The HTTP/2 layer of a connection: its session, guarded by its own lock. Only the serving
// thread feeds the session and sends what it wrote; any thread may answer a stream, which
// wakes the serving thread to send it.
#include "qelHTTP2_Session.h"
#include "qelWebSocket_Classes.h"

#include <memory>
#include <mutex>

namespace qel {

class TqelWSConnection_Base_HTTP2 : public TqelWSConnection_Abstract {
public:
    // Serving thread: the session begins with the server's SETTINGS.
    void DoHTTP2Start(const TqelHTTP2_SessionOptions& aOptions,
                      TqelHTTP2_ServerSession::CreatePostStreamHook aCreatePostStream);
    bool HTTP2Started() const;
    // Serving thread: feeds received octets; false once the connection has to end.
    bool DoHTTP2Read(std::span<const std::uint8_t> aBytes);
    // Requests completed so far (pushed ones included).
    std::vector<TqelHTTP2_CompletedRequest> DoHTTP2TakeRequests();
    // Serving thread: DATA within the windows, at most aRoom octets, then everything the session
    // wrote goes to the socket in one write.
    void DoHTTP2Send(std::size_t aRoom);
    // Any thread. An answer on a stream, and pushes of GET aPushPaths promised on it (before
    // any of its DATA); false when the stream is gone.
    bool DoHTTP2WriteResponse(std::uint32_t aStreamIdentifier, const TqelHTTP2HeaderList& aHeaders,
                              std::unique_ptr<TqelHTTP2_ResponseBody> aBody,
                              const std::vector<std::string>& aPushPaths = {}, const std::string& aScheme = {},
                              const std::string& aAuthority = {});
    // Any thread. A promised GET of aPath on aStreamIdentifier; 0 when the peer takes no push.
    std::uint32_t DoHTTP2PushPromise(std::uint32_t aStreamIdentifier, const std::string& aScheme,
                                     const std::string& aAuthority, const std::string& aPath);
    // Any thread. GOAWAY; the serving thread sends it and ends the connection.
    void DoHTTP2GoAway(Th2ErrorCodes aErrorCode);
    // Any thread. A PING with the last payload answered (the heartbeat's).
    void DoHTTP2Ping();
    bool HTTP2StreamLive(std::uint32_t aStreamIdentifier) const;
    bool HTTP2Ended() const;
    bool HTTP2HasSendable() const;
    std::size_t HTTP2ActiveStreams() const;
    TqelHTTP2Error HTTP2LastError() const;

private:
    mutable std::mutex FHTTP2Lock;
    std::unique_ptr<TqelHTTP2_ServerSession> FHTTP2Session;
};

} // namespace qel

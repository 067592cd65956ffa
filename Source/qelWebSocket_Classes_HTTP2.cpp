/*
 * Lets several threads share one TqelHTTP2_ServerSession: each method takes FHTTP2Lock for its
 * session work and copes with a session that has not been started. Received octets go in through
 * DoHTTP2Read, completed requests come out through DoHTTP2TakeRequests, and answers are queued in
 * the session by DoHTTP2WriteResponse. Nothing queued reaches the socket until DoHTTP2Send takes
 * it out, which is why an accepted answer wakes the reader. DoHTTP2Start has to come first; before
 * it, reads and answers just return false.
 */
#include "qelWebSocket_Classes_HTTP2.h"

namespace qel {

void TqelWSConnection_Base_HTTP2::DoHTTP2Start(const TqelHTTP2_SessionOptions& aOptions,
                                               TqelHTTP2_ServerSession::CreatePostStreamHook aCreatePostStream)
{
    {
        // The hook is set before Start, so the session has it from the beginning. The block ends
        // before DoHTTP2Send because that takes FHTTP2Lock itself, and one thread must not lock a
        // std::mutex twice.
        std::lock_guard l(FHTTP2Lock);
        FHTTP2Session = std::make_unique<TqelHTTP2_ServerSession>(aOptions);
        FHTTP2Session->SetOnCreatePostStream(std::move(aCreatePostStream));
        FHTTP2Session->Start();
    }
    // A room of 0 skips Pump, so this sends just what Start wrote.
    DoHTTP2Send(0);
}

bool TqelWSConnection_Base_HTTP2::HTTP2Started() const
{
    std::lock_guard l(FHTTP2Lock);
    return FHTTP2Session != nullptr;
}

bool TqelWSConnection_Base_HTTP2::DoHTTP2Read(std::span<const std::uint8_t> aBytes)
{
    std::lock_guard l(FHTTP2Lock);
    return FHTTP2Session && FHTTP2Session->Put(aBytes);
}

std::vector<TqelHTTP2_CompletedRequest> TqelWSConnection_Base_HTTP2::DoHTTP2TakeRequests()
{
    std::lock_guard l(FHTTP2Lock);
    return FHTTP2Session ? FHTTP2Session->TakeRequests() : std::vector<TqelHTTP2_CompletedRequest>{};
}

void TqelWSConnection_Base_HTTP2::DoHTTP2Send(std::size_t aRoom)
{
    // The output is taken out under the lock and written after its release, so a slow socket does
    // not hold up threads that are queueing answers.
    std::vector<std::uint8_t> out;
    {
        std::lock_guard l(FHTTP2Lock);
        if (!FHTTP2Session)
            return;
        if (aRoom > 0)
            FHTTP2Session->Pump(aRoom);
        out = FHTTP2Session->TakeOutput();
    }
    // Only the serving thread sends, so batches leave in the order the session wrote them.
    if (!out.empty())
        DoWriteOwnedBytes(std::move(out));
}

bool TqelWSConnection_Base_HTTP2::DoHTTP2WriteResponse(std::uint32_t aStreamIdentifier,
                                                       const TqelHTTP2HeaderList& aHeaders,
                                                       std::unique_ptr<TqelHTTP2_ResponseBody> aBody,
                                                       const std::vector<std::string>& aPushPaths,
                                                       const std::string& aScheme, const std::string& aAuthority)
{
    bool written = false;
    {
        std::lock_guard l(FHTTP2Lock);
        written = FHTTP2Session && FHTTP2Session->Respond(aStreamIdentifier, aHeaders, std::move(aBody));
        // Promises follow an accepted response within the same hold of the lock, so the serving
        // thread cannot pump that response's DATA in between.
        if (written)
            for (const auto& path : aPushPaths)
                FHTTP2Session->Promise(aStreamIdentifier, aScheme, aAuthority, path);
    }
    if (written)
        DoWakeReader();
    return written;
}

std::uint32_t TqelWSConnection_Base_HTTP2::DoHTTP2PushPromise(std::uint32_t aStreamIdentifier,
                                                              const std::string& aScheme,
                                                              const std::string& aAuthority, const std::string& aPath)
{
    std::lock_guard l(FHTTP2Lock);
    return FHTTP2Session ? FHTTP2Session->Promise(aStreamIdentifier, aScheme, aAuthority, aPath) : 0;
}

void TqelWSConnection_Base_HTTP2::DoHTTP2GoAway(Th2ErrorCodes aErrorCode)
{
    {
        std::lock_guard l(FHTTP2Lock);
        if (FHTTP2Session)
            FHTTP2Session->GoAway(aErrorCode);
    }
    DoWakeReader();
}

void TqelWSConnection_Base_HTTP2::DoHTTP2Ping()
{
    {
        std::lock_guard l(FHTTP2Lock);
        if (FHTTP2Session)
            FHTTP2Session->Ping();
    }
    DoWakeReader();
}

bool TqelWSConnection_Base_HTTP2::HTTP2StreamLive(std::uint32_t aStreamIdentifier) const
{
    std::lock_guard l(FHTTP2Lock);
    return FHTTP2Session && FHTTP2Session->IsStreamLive(aStreamIdentifier);
}

bool TqelWSConnection_Base_HTTP2::HTTP2Ended() const
{
    std::lock_guard l(FHTTP2Lock);
    // A connection whose session was never started counts as ended.
    return !FHTTP2Session || FHTTP2Session->Ended();
}

bool TqelWSConnection_Base_HTTP2::HTTP2HasSendable() const
{
    std::lock_guard l(FHTTP2Lock);
    return FHTTP2Session && (FHTTP2Session->HasSendableData() || FHTTP2Session->HasOutput());
}

std::size_t TqelWSConnection_Base_HTTP2::HTTP2ActiveStreams() const
{
    std::lock_guard l(FHTTP2Lock);
    return FHTTP2Session ? FHTTP2Session->ActiveStreams() : 0;
}

TqelHTTP2Error TqelWSConnection_Base_HTTP2::HTTP2LastError() const
{
    std::lock_guard l(FHTTP2Lock);
    return FHTTP2Session ? FHTTP2Session->LastError() : TqelHTTP2Error{};
}

} // namespace qel

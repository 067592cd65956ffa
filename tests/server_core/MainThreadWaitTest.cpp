// Waits of the server that the main thread may be in while work for it is queued: destroying a
// server runs the main thread's queue until its background start and stop threads are done.
#include "qelWebSocket_Server.h"
#include "platform/gui/RunLoopDispatcher.h"
#include "support/LoopbackServer.h"
#include "support/TestClient.h"
#include "support/Upgrade.h"
#include "websocket/FrameTestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

using namespace std::chrono_literals;

namespace qel::test {
namespace {

// The connection's thread waits in Synchronize for the main thread, the background stop waits
// for the connection's thread, and the main thread destroys the server, waiting for the stop:
// only a wait that keeps running the main thread's queue gets out of that circle.
TEST(MainThreadWait, DestroyingAServerRunsTheQueueWhileABackgroundStopNeedsTheMainThread)
{
    platform::gui::RunLoopDispatcher loop;
    platform::gui::SetMainDispatcher(&loop);
    auto server = std::make_unique<TqelWebSocketHTTPServer>();
    const auto port = ListenOnLoopback(*server);
    server->SetNotifyEvents(neSynchronous);
    TqelWSConnectionPtr connection;
    server->SetOnConnect([&](TqelWSConnection* c) {
        connection = std::static_pointer_cast<TqelWSConnection>(c->shared_from_this());
    });
    server->SetOnMessage([](TqelWSConnection*, const std::string&) {});
    server->SetActive(true);
    auto client = UpgradedClient(port, false, {}, "/");
    ASSERT_TRUE(loop.WaitPumping([&] { return connection != nullptr; }, std::chrono::steady_clock::now() + 30s));

    // Not pumped from here: the message's delivery keeps the connection's thread waiting.
    const Bytes frame = ClientFrame(0x81, "held");
    client->Send(std::string(frame.begin(), frame.end()));
    std::this_thread::sleep_for(100ms); // lets the connection's thread reach its wait
    server->Stop();
    // The stop marks the connection closed, then waits for the connection's thread.
    ASSERT_TRUE(WaitUntil([&] { return !connection->Active(); }));
    server.reset();
    EXPECT_TRUE(client->ClosedByPeer(5s));
    platform::gui::SetMainDispatcher(nullptr);
}

} // namespace
} // namespace qel::test

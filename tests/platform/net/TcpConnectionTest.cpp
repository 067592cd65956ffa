#include "platform/net/TcpConnection.h"

#include <gtest/gtest.h>

#include <numeric>
#include <thread>
#include <vector>

using qel::platform::net::Endpoint;
using qel::platform::net::Socket;
using qel::platform::net::TcpConnection;

namespace {

struct AcceptedPair {
    Socket Client;
    std::shared_ptr<TcpConnection> Server;
};

AcceptedPair Accept()
{
    Socket listener = Socket::Listen({"127.0.0.1", 0, false}, 1);
    AcceptedPair pair;
    pair.Client = Socket::Connect({"127.0.0.1", listener.LocalEndpoint().Port, false});
    Endpoint peer;
    Socket accepted;
    while (!accepted.Valid())
        accepted = listener.AcceptNonBlocking(peer);
    pair.Server = std::make_shared<TcpConnection>(std::move(accepted), std::move(peer), 0, nullptr);
    return pair;
}

} // namespace

TEST(TcpConnection, AcceptedConnectionKnowsBothEnds)
{
    auto pair = Accept();
    EXPECT_EQ(pair.Server->Peer().IP, "127.0.0.1");
    EXPECT_EQ(pair.Server->Peer().Port, pair.Client.LocalEndpoint().Port);
    EXPECT_EQ(pair.Server->Local().IP, "127.0.0.1");
    EXPECT_EQ(pair.Server->Local().Port, pair.Client.PeerEndpoint().Port);
}

// Far more than the socket buffers hold, so the gathered send is cut at arbitrary points,
// inside the head as well as inside the body, while the reader is slow.
TEST(TcpConnection, HeadAndBodyArriveWholeAndInOrder)
{
    auto pair = Accept();
    std::vector<std::uint8_t> head(10), body(8 * 1024 * 1024);
    std::iota(head.begin(), head.end(), std::uint8_t{200});
    for (std::size_t i = 0; i < body.size(); ++i)
        body[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
    std::thread writer([&] {
        pair.Server->Write(head, body);
        pair.Server->Write({}, head); // a head-less write is the body alone
    });
    std::vector<std::uint8_t> received;
    std::vector<std::uint8_t> chunk(1000);
    const std::size_t total = head.size() + body.size() + head.size();
    while (received.size() < total) {
        const std::size_t n = pair.Client.Receive(chunk);
        received.insert(received.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(n));
    }
    writer.join();
    std::vector<std::uint8_t> expected(head);
    expected.insert(expected.end(), body.begin(), body.end());
    expected.insert(expected.end(), head.begin(), head.end());
    EXPECT_TRUE(received == expected);
}

#include "platform/net/Socket.h"

#include <gtest/gtest.h>

using qel::platform::net::Endpoint;
using qel::platform::net::Socket;
using qel::platform::net::SocketError;

TEST(Socket, ListensOnAddressLiteralsAndHostNames)
{
    for (const char* host : {"127.0.0.1", "localhost", ""}) {
        Socket s = Socket::Listen({host, 0, false}, 1);
        EXPECT_NE(s.LocalEndpoint().Port, 0) << host;
        Socket client = Socket::Connect({"127.0.0.1", s.LocalEndpoint().Port, false});
        EXPECT_TRUE(client.Valid()) << host;
    }
}

TEST(Socket, UnknownHostAndBusyPortGiveClearErrors)
{
    try {
        Socket::Listen({"no-such-host.invalid", 0, false}, 1);
        FAIL() << "an unknown host must not bind";
    } catch (const SocketError& e) {
        EXPECT_NE(std::string(e.what()).find("no-such-host.invalid"), std::string::npos) << e.what();
    }
    Socket busy = Socket::Listen({"127.0.0.1", 0, false}, 1);
    try {
        Socket::Listen({"127.0.0.1", busy.LocalEndpoint().Port, false}, 1);
        FAIL() << "a busy port must not bind";
    } catch (const SocketError& e) {
        EXPECT_NE(std::string(e.what()).find("already in use"), std::string::npos) << e.what();
    }
}

TEST(Socket, ReceiveReportsAGracefulCloseAsPeerClosed)
{
    Socket listener = Socket::Listen({"127.0.0.1", 0, false}, 1);
    Socket client = Socket::Connect({"127.0.0.1", listener.LocalEndpoint().Port, false});
    Socket accepted;
    while (!accepted.Valid())
        accepted = listener.Accept();
    client.Close();
    std::uint8_t buf[8];
    try {
        accepted.Receive(buf);
        FAIL() << "end of stream must throw";
    } catch (const SocketError& e) {
        EXPECT_TRUE(e.PeerClosedGracefully());
    }
}

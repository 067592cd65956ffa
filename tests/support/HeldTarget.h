#pragma once
// An HTTP target on 127.0.0.1 for forwarding tests: takes requests and answers none of them
// until told to, without a thread per request.
#include "platform/net/Socket.h"

#include <atomic>
#include <chrono>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

namespace qel::test {

class HeldTarget {
public:
    HeldTarget() : FListener(platform::net::Socket::Listen({"127.0.0.1", 0, false}, 128))
    {
        FThread = std::thread([this] { Accept(); });
    }
    ~HeldTarget()
    {
        FStop = true;
        FThread.join();
    }
    std::string Url(const std::string& path = {}) const
    {
        return "http://127.0.0.1:" + std::to_string(FListener.LocalEndpoint().Port) + path;
    }
    // Requests whose head has come.
    std::size_t Requests()
    {
        std::lock_guard l(FLock);
        std::size_t complete = 0;
        for (auto& peer : FPeers)
            complete += ReadHead(peer) ? 1 : 0;
        return complete;
    }
    // Peers that have closed their side, and those answered (closed here).
    std::size_t Closed()
    {
        std::lock_guard l(FLock);
        std::size_t closed = 0;
        for (auto& peer : FPeers) {
            ReadHead(peer);
            closed += peer.Closed ? 1 : 0;
        }
        return closed;
    }
    // Answers every peer taken so far with 200 "held", and closes.
    void AnswerAll()
    {
        const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 4\r\nConnection: close\r\n\r\nheld";
        std::lock_guard l(FLock);
        for (auto& peer : FPeers)
            if (!peer.Closed) {
                peer.Connection.Send(
                    std::span(reinterpret_cast<const std::uint8_t*>(answer.data()), answer.size()));
                peer.Connection.Shutdown();
                peer.Connection.Close();
                peer.Closed = true;
            }
    }

private:
    struct Peer {
        platform::net::Socket Connection;
        std::string Head;
        bool Closed = false;
    };
    void Accept()
    {
        while (!FStop) {
            if (FListener.WaitReadable(std::chrono::milliseconds(20), nullptr) != platform::net::WaitResult::Ready)
                continue;
            platform::net::Socket s = FListener.Accept();
            if (!s.Valid())
                continue;
            s.SetNonBlocking(true);
            std::lock_guard l(FLock);
            FPeers.push_back(Peer{std::move(s), {}, false});
        }
    }
    // Reads what came; whether the request head is complete.
    static bool ReadHead(Peer& peer)
    {
        std::uint8_t buffer[4096];
        try {
            while (!peer.Closed)
                if (const std::size_t n = peer.Connection.Receive(buffer); n > 0)
                    peer.Head.append(reinterpret_cast<char*>(buffer), n);
                else
                    break;
        } catch (const platform::net::SocketError&) {
            peer.Closed = true;
            peer.Connection.Close();
        }
        return peer.Head.find("\r\n\r\n") != std::string::npos;
    }

    platform::net::Socket FListener;
    std::atomic<bool> FStop{false};
    std::mutex FLock;
    std::vector<Peer> FPeers;
    std::thread FThread;
};

} // namespace qel::test

// Measures what idle connections cost: the server holds N accepted loopback connections
// (half of them established as raw TCP, half never sending anything) for S seconds, and the
// process's CPU time over that span is reported as a share of one core.
#include "qelWebSocket_Server.h"

#include "platform/net/Socket.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include "BenchSupport.h"

#include <sys/resource.h>
#include <thread>
#include <vector>

namespace {

double CpuSeconds()
{
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

} // namespace

int main(int argc, char** argv)
{
    int connections = 1000;
    int seconds = 30;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string flag = argv[i];
        if (flag == "--connections")
            connections = std::atoi(argv[i + 1]);
        else if (flag == "--seconds")
            seconds = std::atoi(argv[i + 1]);
    }
    qel::bench::RaiseFileLimit();

    qel::TqelWebSocketHTTPServer server;
    server.SetNotifyEvents(qel::neNoSync);
    server.Bindings().push_back({"127.0.0.1", 0, qel::ipV4});
    server.SetPort(0);
    server.SetOnUnknownProtocol([](qel::TqelWSConnection* c, bool& accept) {
        c->SetTransport(qel::trpTCP);
        accept = true;
    });
    server.SetActive(true);
    const auto port = server.EmbeddedServer().ListeningEndpoints().at(0).Port;

    std::vector<qel::platform::net::Socket> clients;
    clients.reserve(static_cast<std::size_t>(connections));
    for (int i = 0; i < connections; ++i) {
        clients.push_back(qel::platform::net::Socket::Connect({"127.0.0.1", port, false}));
        if (i % 2 == 0) {
            const std::uint8_t hello[] = {'h', 'i'};
            clients.back().Send(hello);
        }
    }
    while (server.Count() < connections)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::this_thread::sleep_for(std::chrono::seconds(2)); // let classification settle

    const double before = CpuSeconds();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    const double used = CpuSeconds() - before;
    std::printf("idle connections: %d (half established), %d s, server CPU: %.2f %% of one core\n", connections,
                seconds, 100.0 * used / seconds);
    clients.clear();
    server.SetActive(false);
    return 0;
}

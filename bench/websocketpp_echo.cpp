// Yardstick echo server on websocketpp (Boost.Asio transport): one I/O thread, TCP_NODELAY on
// every accepted socket, echoes text and binary messages as they come. Listens on 127.0.0.1.
//   websocketpp_echo --port P
#include <websocketpp/config/asio_no_tls.hpp>
#include <websocketpp/server.hpp>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

using Server = websocketpp::server<websocketpp::config::asio>;

} // namespace

int main(int argc, char** argv)
{
    unsigned port = 9002;
    for (int i = 1; i < argc; ++i) {
        const std::string flag = argv[i];
        if (flag == "--port" && i + 1 < argc) {
            // Takes the next argument as the port and steps over it, so the loop does not read it
            // as a flag.
            port = static_cast<unsigned>(std::strtoul(argv[++i], nullptr, 10));
        } else {
            std::fprintf(stderr, "usage: %s --port P\n", argv[0]);
            return 2;
        }
    }

    Server server;
    // Turns off both log channels, so no log output is mixed into the echo figures.
    server.clear_access_channels(websocketpp::log::alevel::all);
    server.clear_error_channels(websocketpp::log::elevel::all);
    server.init_asio();
    // Lets a restarted server bind the port while old connections on it are still in TIME_WAIT.
    server.set_reuse_addr(true);
    // Must come before listen() to have an effect; the kernel may cap the value.
    server.set_listen_backlog(4096);

    server.set_socket_init_handler([](websocketpp::connection_hdl, boost::asio::ip::tcp::socket& s) {
        boost::system::error_code ec;
        // Turns Nagle's algorithm off so small echoes are not held back. An error is ignored, as
        // the socket still works without the option.
        s.set_option(boost::asio::ip::tcp::no_delay(true), ec);
    });
    server.set_message_handler([&server](websocketpp::connection_hdl hdl, Server::message_ptr msg) {
        websocketpp::lib::error_code ec;
        // Sends the reply with the opcode it came with, so text stays text. The error code
        // overload does not throw when the connection is already gone.
        server.send(hdl, msg->get_payload(), msg->get_opcode(), ec);
    });

    // SIGTERM and SIGINT stop the loop so the process exits cleanly.
    boost::asio::signal_set signals(server.get_io_service(), SIGINT, SIGTERM);
    // Closes the listener and stops the loop, which makes run() in main return.
    signals.async_wait([&server](const boost::system::error_code&, int) {
        websocketpp::lib::error_code ec;
        server.stop_listening(ec);
        server.stop();
    });

    websocketpp::lib::error_code ec;
    server.listen(boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"),
                                                 static_cast<unsigned short>(port)),
                  ec);
    if (ec) {
        std::fprintf(stderr, "websocketpp_echo: cannot listen on 127.0.0.1:%u: %s\n", port,
                     ec.message().c_str());
        return 1;
    }
    server.start_accept(ec);
    if (ec) {
        std::fprintf(stderr, "websocketpp_echo: accept: %s\n", ec.message().c_str());
        return 1;
    }
    std::printf("websocketpp_echo listening on 127.0.0.1:%u\n", port);
    // Pushes the line out at once, since stdout is fully buffered when it goes to a pipe or file.
    std::fflush(stdout);
    server.run();
    return 0;
}

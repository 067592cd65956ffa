// Peer echo server on Boost.Beast (header-only, over Boost.Asio), shaped like Beast's own async
// server example: one io_context thread, async accept, read and write, the suggested server
// time-outs, TCP_NODELAY on every accepted socket. Text and binary messages go back as they
// came, each as one frame; Beast answers the close handshake itself.
//   beast_echo [--host 127.0.0.1] --port P
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;

class Session : public std::enable_shared_from_this<Session> {
public:
    explicit Session(tcp::socket&& socket) : ws_(std::move(socket)) {}

    void Start()
    {
        beast::error_code ec;
        beast::get_lowest_layer(ws_).socket().set_option(tcp::no_delay(true), ec);
        ws_.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
        // Whole messages go out as one frame instead of write_buffer_bytes pieces.
        ws_.auto_fragment(false);
        ws_.async_accept(beast::bind_front_handler(&Session::OnAccept, shared_from_this()));
    }

private:
    void OnAccept(beast::error_code ec)
    {
        if (!ec)
            Read();
    }

    void Read() { ws_.async_read(buffer_, beast::bind_front_handler(&Session::OnRead, shared_from_this())); }

    // websocket::error::closed is the end of a close handshake Beast has already answered.
    void OnRead(beast::error_code ec, std::size_t)
    {
        if (ec)
            return;
        ws_.text(ws_.got_text());
        ws_.async_write(buffer_.data(), beast::bind_front_handler(&Session::OnWrite, shared_from_this()));
    }

    void OnWrite(beast::error_code ec, std::size_t sent)
    {
        if (ec)
            return;
        buffer_.consume(sent);
        Read();
    }

    websocket::stream<beast::tcp_stream> ws_;
    beast::flat_buffer buffer_;
};

class Listener {
public:
    Listener(net::io_context& ioc, const tcp::endpoint& at) : ioc_(ioc), acceptor_(ioc)
    {
        acceptor_.open(at.protocol());
        acceptor_.set_option(net::socket_base::reuse_address(true));
        acceptor_.bind(at);
        acceptor_.listen(4096);
    }

    void Accept() { acceptor_.async_accept(ioc_, [this](beast::error_code ec, tcp::socket s) { OnAccept(ec, std::move(s)); }); }

    void Stop()
    {
        beast::error_code ec;
        acceptor_.close(ec);
    }

private:
    void OnAccept(beast::error_code ec, tcp::socket socket)
    {
        if (ec == net::error::operation_aborted)
            return;
        if (!ec)
            std::make_shared<Session>(std::move(socket))->Start();
        Accept();
    }

    net::io_context& ioc_;
    tcp::acceptor acceptor_;
};

} // namespace

int main(int argc, char** argv)
{
    std::string host = "127.0.0.1";
    unsigned port = 9002;
    for (int i = 1; i < argc; ++i) {
        const std::string flag = argv[i];
        if (flag == "--port" && i + 1 < argc) {
            port = static_cast<unsigned>(std::strtoul(argv[++i], nullptr, 10));
        } else if (flag == "--host" && i + 1 < argc) {
            host = argv[++i];
        } else {
            std::fprintf(stderr, "usage: %s [--host 127.0.0.1] --port P\n", argv[0]);
            return 2;
        }
    }

    net::io_context ioc(1);
    std::unique_ptr<Listener> listener;
    try {
        listener = std::make_unique<Listener>(
            ioc, tcp::endpoint(net::ip::make_address(host), static_cast<unsigned short>(port)));
    } catch (const std::exception& e) {
        std::fprintf(stderr, "beast_echo: cannot listen on %s:%u: %s\n", host.c_str(), port, e.what());
        return 1;
    }
    listener->Accept();

    // SIGTERM and SIGINT stop the loop so the process exits cleanly.
    net::signal_set signals(ioc, SIGINT, SIGTERM);
    signals.async_wait([&](const beast::error_code&, int) {
        listener->Stop();
        ioc.stop();
    });

    std::printf("beast_echo listening on %s:%u\n", host.c_str(), port);
    std::fflush(stdout);
    ioc.run();
    return 0;
}

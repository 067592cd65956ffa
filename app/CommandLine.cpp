#include "CommandLine.h"

namespace vantorel {

CommandLine ParseCommandLine(const std::vector<std::string>& args)
{
    CommandLine cl;
    for (std::size_t i = 0; i < args.size() && cl.Error.empty(); ++i) {
        const std::string& a = args[i];
        auto value = [&](std::string& into) {
            if (i + 1 < args.size())
                into = args[++i];
            else
                cl.Error = "missing value after " + a;
        };
        if (a == "--headless")
            cl.Headless = true;
        else if (a == "--http2")
            cl.Server.HTTP2 = true;
        else if (a == "--help" || a == "-h")
            cl.Help = true;
        else if (a == "--host")
            value(cl.Host);
        else if (a == "--port")
            value(cl.Port);
        else if (a == "--io")
            value(cl.Server.IO);
        else if (a.rfind("--io=", 0) == 0)
            cl.Server.IO = a.substr(5);
        else if (a.rfind("--host=", 0) == 0)
            cl.Host = a.substr(7);
        else if (a.rfind("--port=", 0) == 0)
            cl.Port = a.substr(7);
        else
            cl.Error = "unknown option: " + a;
    }
    if (cl.Error.empty() && !cl.Server.IO.empty() && cl.Server.IO != "threads" && cl.Server.IO != "epoll")
        cl.Error = "--io takes threads or epoll, not " + cl.Server.IO;
    return cl;
}

std::string UsageText(const std::string& program)
{
    return "Usage: " + program + " [--headless] [--host HOST] [--port PORT] [--http2] [--io threads|epoll]\n"
           "\n"
           "Serves the RTCMultiConnection conferencing pages and their signaling over TLS,\n"
           "with the certificate and key from qel.pem in the working directory.\n"
           "\n"
           "  --headless     run without the control window (also when there is no display)\n"
           "  --host HOST    the host field: address to listen on (default 127.0.0.1)\n"
           "  --port PORT    the port field: port to listen on (default 8443)\n"
           "  --http2        also serve the pages over HTTP/2 to browsers that offer it\n"
           "  --io MODE      threads: a thread per connection (the default); epoll: event loops\n"
           "  --help         show this text\n";
}

} // namespace vantorel

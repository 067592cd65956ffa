/*
 * Turns the argument list into a CommandLine in one pass from left to right and holds the usage
 * text. A problem is put into Error as text, which ends the pass, so the fields may be half filled
 * and Error has to be looked at before the rest. Host and port stay plain text here; of the
 * values, only origins and the --io mode are checked.
 */
#include "CommandLine.h"

#include "ProgramOrigins.h"

namespace vantorel {

namespace {

// The origins of an --allow-origin value (a comma list), or the reason they cannot be taken.
void AddAllowedOrigins(CommandLine& cl, const std::string& aList)
{
    // A list with nothing in it, such as ",", gives no items: the error is set and the loop below
    // has nothing to do.
    const auto origins = SplitOriginList(aList);
    if (origins.empty())
        cl.Error = "missing origin after --allow-origin";
    for (const auto& origin : origins) {
        if (!IsOriginText(origin)) {
            cl.Error = "--allow-origin takes origins such as https://host:port, not " + origin;
            return;
        }
        cl.Server.AllowedOrigins.push_back(origin);
    }
}

} // namespace

// The first element is read as an option too, so the caller passes the arguments without the
// program's name.
CommandLine ParseCommandLine(const std::vector<std::string>& args)
{
    CommandLine cl;
    for (std::size_t i = 0; i < args.size() && cl.Error.empty(); ++i) {
        const std::string& a = args[i];
        // Takes the following argument and moves i onto it, so the loop's own step then passes
        // over the value. The reference a was bound before that and still names the option.
        auto value = [&](std::string& into) {
            if (i + 1 < args.size())
                into = args[++i];
            else
                cl.Error = "missing value after " + a;
        };
        // Comparing rfind(prefix, 0) with 0 tests for a prefix, and the number given to substr is
        // that prefix's length: 5 for "--io=", 7 for "--host=". A new "=" form needs both to
        // agree.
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
        else if (a == "--allow-origin" && i + 1 < args.size())
            AddAllowedOrigins(cl, args[++i]);
        else if (a.rfind("--allow-origin=", 0) == 0)
            AddAllowedOrigins(cl, a.substr(15));
        else if (a == "--allow-origin")
            cl.Error = "missing value after " + a;
        else
            cl.Error = "unknown option: " + a;
    }
    // Checked after the loop so that both spellings of --io are covered; of several, only the last
    // one counts. An empty mode passes and leaves the choice to the server's options.
    if (cl.Error.empty() && !cl.Server.IO.empty() && cl.Server.IO != "threads" && cl.Server.IO != "epoll")
        cl.Error = "--io takes threads or epoll, not " + cl.Server.IO;
    return cl;
}

// The defaults named in this text repeat the initial values of Host and Port in CommandLine, so a
// change to one belongs in the other.
std::string UsageText(const std::string& program)
{
    return "Usage: " + program +
           " [--headless] [--host HOST] [--port PORT] [--http2] [--io threads|epoll]\n"
           "       [--allow-origin ORIGIN[,ORIGIN...]]...\n"
           "\n"
           "Serves the RTCMultiConnection conferencing pages and their signaling over TLS,\n"
           "with the certificate and key from qel.pem in the working directory.\n"
           "\n"
           "  --headless     run without the control window (also when there is no display)\n"
           "  --host HOST    the host field: address to listen on (default 127.0.0.1)\n"
           "  --port PORT    the port field: port to listen on (default 8443)\n"
           "  --http2        also serve the pages over HTTP/2 to browsers that offer it\n"
           "  --io MODE      threads: a thread per connection (the default); epoll: event loops\n"
           "  --allow-origin ORIGIN\n"
           "                 pages of ORIGIN (such as https://meet.example.org; * matches any run of\n"
           "                 characters) may use the signaling too, besides the program's own pages;\n"
           "                 repeat it or give a comma list\n"
           "  --help         show this text\n";
}

} // namespace vantorel

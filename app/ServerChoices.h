#pragma once
// What the command line may choose about the server beyond host and port.
#include <string>
#include <vector>

namespace vantorel {

struct ServerChoices {
    bool HTTP2 = false; // also speak HTTP/2 to browsers that offer it
    // "threads" (a thread per connection), "epoll" (event loops), or empty: as the server's
    // options say.
    std::string IO;
    // Origins (patterns) whose pages may use the signaling besides the program's own.
    std::vector<std::string> AllowedOrigins{};
};

} // namespace vantorel

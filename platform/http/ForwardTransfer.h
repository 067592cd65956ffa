#pragma once
// One forwarded exchange: its libcurl easy handle, set up from the request, and what the target
// sends back. Performed by ForwardRequest (waiting) or by a ForwardAgent (not waiting).
#include "platform/http/ForwardClient.h"

#include <curl/curl.h>

#include <memory>

namespace qel::platform::http {

// Once per process, before the first handle.
void EnsureCurlReady();

class ForwardTransfer {
public:
    ForwardTransfer(Request request, const std::string& url, const ForwardOptions& options);
    ~ForwardTransfer();
    ForwardTransfer(const ForwardTransfer&) = delete;
    ForwardTransfer& operator=(const ForwardTransfer&) = delete;

    // Null when libcurl gave no handle (Finish then reports it).
    CURL* Handle() const { return FCurl; }
    // The result once the transfer has ended with rc; called once.
    ForwardResult Finish(CURLcode rc);

    struct Gathered;

private:
    Request FRequest; // the body is sent from here
    CURL* FCurl = nullptr;
    curl_slist* FLines = nullptr;
    std::unique_ptr<Gathered> FGathered;
};

// A failed forward's result: code and why.
ForwardResult ForwardFailure(std::int32_t code, const std::string& why);

} // namespace qel::platform::http

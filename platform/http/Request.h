#pragma once
// The record of one parsed HTTP/1.1 request.
#include "platform/http/Authorization.h"
#include "platform/http/HeaderList.h"
#include "platform/http/PostStream.h"
#include "platform/http/UrlCoding.h"

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace qel::platform::http {

struct Request {
    std::string Method;    // after a POST's method override header, if any
    std::string RawMethod; // as the request line has it
    std::string Target;    // the request target as sent
    std::string Document;  // the target's path, percent-decoded once, without the query
    std::string QueryParams; // raw text after the first "?", without it
    int VersionMajor = 1;
    int VersionMinor = 1;
    std::string Host; // from an absolute-form target, else the Host header (RFC 7230 section 5.4)
    HeaderList Headers;
    std::int64_t ContentLength = -1; // -1 when the request gave none
    bool ExpectContinue = false;     // "Expect: 100-continue" (RFC 7231 section 5.1.1)
    std::vector<std::uint8_t> Body;  // empty when PostStream took the body
    std::shared_ptr<BodySink> PostStream;
    NameValueList Params;  // query and form-urlencoded body parameters, when parameter parsing is on
    NameValueList Cookies;
    Credentials Authorization; // from the Authorization field
    bool KeepAlive = false; // the connection stays open after the response
    std::string RemoteIP;   // filled by the caller
    std::uint16_t RemotePort = 0;

    std::string Version() const; // "HTTP/1.1"
    std::string ContentType() const { return Headers.Value("Content-Type"); }
    std::string_view BodyText() const { return {reinterpret_cast<const char*>(Body.data()), Body.size()}; }
    // HEAD, GET and POST go to the get handler; every other method to the other handler.
    bool IsCommandGet() const;
};

// The fields that follow from the method, target and header fields: Method (a POST's
// "X-HTTP-Method" / "X-METHOD-OVERRIDE" replaces it when methodOverride), Document,
// QueryParams, Host, Cookies, Authorization and, with parseParams, the query's Params.
void FillFromHead(Request& r, bool methodOverride, bool parseParams);
// A form-urlencoded body kept in memory adds its parameters.
void AddFormParams(Request& r);

// The HTTP/1.x request asks to switch to that protocol: its Upgrade field lists it (RFC 9110
// section 7.8; names and tokens without regard to case, lists split at commas).
bool AsksToUpgradeTo(const Request& head, std::string_view protocol);

// Splits a request target into Document and QueryParams (origin form, absolute form, "*").
// For an absolute-form target the authority is returned in host.
void SplitTarget(std::string_view target, std::string& document, std::string& query, std::string& host);

} // namespace qel::platform::http

#pragma once
// Header lists of HTTP/2 messages: the checks every decoded request or response block passes
// (RFC 7540 section 8.1.2), the lines "name: value" turned into fields to encode, and lookups.
#include "qelHTTP2_HPACK_Table.h"
#include "qelHTTP2_Types.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qel {

inline constexpr std::string_view kH2ErrPseudoAfterRegular =
    "PSEUDO-HEADERS cannot appear in a Header Block AFTER a REGULAR field.";
inline constexpr std::string_view kH2ErrConnectionHeader = "CONNECTION HEADER fields are not allowed.";
inline constexpr std::string_view kH2ErrUppercaseName = "HEADER name cannot contain UPPERCASE letters.";
inline constexpr std::string_view kH2ErrTEHeader = R"(TE HEADER must not contain any value other than "trailers".)";
inline constexpr std::string_view kH2ErrFieldCharacters = "HEADER field cannot contain CR, LF or NUL.";
// "PSEUDO-HEADER " + name + kH2ErrPseudoValue + value in double quotes + kH2ErrPseudoInvalid
inline constexpr std::string_view kH2ErrPseudoHeader = "PSEUDO-HEADER ";
inline constexpr std::string_view kH2ErrPseudoValue = " value ";
inline constexpr std::string_view kH2ErrPseudoInvalid = " is invalid.";
// "PSEUDO-HEADER " + name + kH2ErrPseudoNotFound
inline constexpr std::string_view kH2ErrPseudoNotFound = " not found.";
inline constexpr std::string_view kH2ErrPseudoDuplicated = "PSEUDO-HEADER field cannot be duplicated.";
inline constexpr std::string_view kH2ErrPseudoUnknown = "PSEUDO-HEADER field is Unknown.";

inline constexpr std::string_view kH2RequestPseudoHeaders[] = {":method", ":scheme", ":path", ":authority"};
inline constexpr std::string_view kH2ResponsePseudoHeaders[] = {":status"};
inline constexpr std::string_view kH2ConnectionHeaders[] = {"connection", "keep-alive", "proxy-connection",
                                                           "transfer-encoding", "upgrade"};

// Checks a decoded HEADERS block: a request for h2frServerRead (all four request
// pseudo-headers), a response for h2frClientRead (":status"). Other roles pass.
std::optional<TqelHTTP2Error> CheckHeaderList(const TqelHTTP2HeaderList& aHeaders, Th2FrameRole aFrameRole);

// Lines "name: value" (pseudo-headers as ":status: 200") to fields, names lower-cased, values
// trimmed, none sensitive; empty lines are skipped.
TqelHTTP2HeaderList HeaderEntriesFromLines(std::span<const std::string> aLines);
// Fields to the lines "name=value" the request event hands on.
std::vector<std::string> HeaderLines(const TqelHTTP2HeaderList& aHeaders);

// The first field of that name; nullptr when there is none.
const TqelHTTP2_TableEntry* FindHeader(const TqelHTTP2HeaderList& aHeaders, std::string_view aName);
// Its value, empty when absent.
std::string HeaderValue(const TqelHTTP2HeaderList& aHeaders, std::string_view aName);
// ":status" as a number; 0 when absent or not a number.
std::int32_t HeaderStatus(const TqelHTTP2HeaderList& aHeaders);
// "content-length" as a number; 0 when absent or not a number.
std::int64_t HeaderContentLength(const TqelHTTP2HeaderList& aHeaders);
// The charset parameter of "content-type", unquoted; empty when none.
std::string HeaderCharset(const TqelHTTP2HeaderList& aHeaders);
// The method whose text equals ":method"; h2meHead when none does.
Th2Methods HeaderMethod(const TqelHTTP2HeaderList& aHeaders);

} // namespace qel

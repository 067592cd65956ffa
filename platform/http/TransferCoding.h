#pragma once
// Whether a request's Transfer-Encoding fields leave its body framed as this server reads it:
// none at all, or "chunked" alone (RFC 9112 section 6.1).
#include "platform/http/HeaderList.h"

#include <string>

namespace qel::platform::http {

struct TransferCodingVerdict {
    int Status = 0;   // 0: readable; 400: the framing cannot be trusted; 501: a coding we do not apply
    std::string Text; // why, for the answer
};

// Every Transfer-Encoding field of the head, as one list. Chunked that is not the last coding, or
// comes twice, and any coding on an HTTP/1.0 request leave the body's end unknown (400, RFC 9112
// sections 6.1 and 6.3); another coding before a final chunked is not understood here (501).
TransferCodingVerdict JudgeTransferCoding(const HeaderList& headers, int versionMajor, int versionMinor);

} // namespace qel::platform::http

#pragma once
// Builds multipart/form-data bodies the way curl and browsers send them.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qel::test {

struct FormPart {
    std::string Name;
    std::optional<std::string> FileName; // written into the header as given, quotes around it
    std::string Data;
};

// The parts, each behind its delimiter, and the closing delimiter when closed.
inline std::string MultipartBody(std::string_view boundary, const std::vector<FormPart>& parts, bool closed = true)
{
    std::string body;
    for (const auto& p : parts) {
        body += "--" + std::string(boundary) + "\r\nContent-Disposition: form-data; name=\"" + p.Name + "\"";
        if (p.FileName)
            body += "; filename=\"" + *p.FileName + "\"\r\nContent-Type: application/octet-stream";
        body += "\r\n\r\n" + p.Data + "\r\n";
    }
    if (closed)
        body += "--" + std::string(boundary) + "--\r\n";
    return body;
}

} // namespace qel::test

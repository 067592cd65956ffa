#include "platform/http/ResponseWriter.h"

#include "platform/core/TextMatch.h"

#include <ctime>
#include <stdexcept>

namespace qel::platform::http {

namespace {

// tchar of RFC 7230 section 3.2.6.
bool IsToken(std::string_view text)
{
    static constexpr std::string_view kSpecials = "!#$%&'*+-.^_`|~";
    if (text.empty())
        return false;
    for (const char c : text) {
        const bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        if (!alnum && kSpecials.find(c) == std::string_view::npos)
            return false;
    }
    return true;
}

void CheckValue(std::string_view text)
{
    if (text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos)
        throw std::invalid_argument(std::string(kHeaderLineBreakText));
}

void AddLine(std::string& head, std::string_view name, std::string_view value)
{
    if (!IsToken(name))
        throw std::invalid_argument(std::string(kHeaderNameText));
    CheckValue(value);
    head.append(name).append(": ").append(value).append("\r\n");
}

// No body for 1xx, 204 and 304 (RFC 7230 section 3.3.3); no Content-Length either, since for 304
// it would have to be the length of a 200 answer we do not have (section 3.3.2).
bool StatusForbidsBody(std::int32_t code)
{
    return (code >= 100 && code < 200) || code == 204 || code == 304;
}

// The realm as a quoted-string (RFC 7230 section 3.2.6).
std::string Quoted(std::string_view text)
{
    std::string out = "\"";
    for (const char c : text) {
        if (c == '"' || c == '\\')
            out += '\\';
        out += c;
    }
    return out + '"';
}

bool WriterOwnsField(std::string_view name)
{
    return core::SameText(name, "Content-Length") || core::SameText(name, "Transfer-Encoding") ||
           core::SameText(name, "Connection");
}

std::string ContentTypeValue(const Response& r)
{
    std::string type = r.ContentType.empty() ? std::string("text/html") : r.ContentType;
    if (!r.Charset.empty() && !core::ContainsText(type, "charset="))
        type += "; charset=" + r.Charset;
    return type;
}

} // namespace

std::string FormatHttpDate(std::chrono::system_clock::time_point when)
{
    const std::time_t t = std::chrono::system_clock::to_time_t(when);
    // Each answer carries it; the text changes once a second.
    thread_local std::time_t lastTime = -1;
    thread_local std::string lastText;
    if (t == lastTime)
        return lastText;
    std::tm tm{};
    gmtime_r(&t, &tm);
    static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    char text[40];
    std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday], tm.tm_mday,
                  kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
    lastTime = t;
    lastText = text;
    return lastText;
}

ResponseWriter::ResponseWriter(Response response, const WriterOptions& options) : FResponse(std::move(response))
{
    FSendBody = !options.HeadRequest && !StatusForbidsBody(FResponse.Code);
    if (!FResponse.BodyFile.empty()) {
        // The document root hands over the file it already opened; others are opened here.
        FFile = FResponse.BodyFileOpened;
        try {
            if (!FFile)
                FFile = core::OpenFileForReading(FResponse.BodyFile.string());
            FLength = FFile->Size();
        } catch (const std::runtime_error&) {
            throw std::runtime_error(std::string(kBodyFileText) + FResponse.BodyFile.string());
        }
    } else {
        FLength = FResponse.Body.size();
    }
    FHead = BuildHead(options);
}

std::vector<HeaderField> ResponseFields(const Response& r, std::uint64_t length, const WriterOptions& options)
{
    std::vector<HeaderField> fields;
    if (!options.ServerName.empty() && !r.Headers.Has("Server"))
        fields.push_back({"Server", options.ServerName});
    if (!r.Headers.Has("Date"))
        fields.push_back({"Date", FormatHttpDate(options.Date.value_or(std::chrono::system_clock::now()))});
    if ((length > 0 || !r.ContentType.empty()) && !StatusForbidsBody(r.Code))
        fields.push_back({"Content-Type", ContentTypeValue(r)});
    if (r.Code == 401 && !r.AuthRealm.empty())
        fields.push_back({"WWW-Authenticate", "Basic realm=" + Quoted(r.AuthRealm)});
    for (const auto& f : r.Headers)
        if (!WriterOwnsField(f.Name))
            fields.push_back(f);
    if (!StatusForbidsBody(r.Code))
        fields.push_back({"Content-Length", std::to_string(length)});
    return fields;
}

std::string ResponseWriter::BuildHead(const WriterOptions& options) const
{
    const Response& r = FResponse;
    const std::string_view reason = r.StatusText.empty() ? StatusText(r.Code) : std::string_view(r.StatusText);
    CheckValue(reason);
    std::string head = "HTTP/1.1 " + std::to_string(r.Code) + " " + std::string(reason) + "\r\n";
    for (const auto& f : ResponseFields(r, FLength, options))
        AddLine(head, f.Name, f.Value);
    AddLine(head, "Connection", options.KeepAlive ? "keep-alive" : "close");
    return head + "\r\n";
}

bool ResponseWriter::Next(std::vector<std::uint8_t>& out, std::size_t maxChunk)
{
    out.clear();
    if (!FHeadSent) {
        FHeadSent = true;
        out.assign(FHead.begin(), FHead.end());
        return true;
    }
    if (!FSendBody || FSent >= FLength || maxChunk == 0)
        return false;
    return NextBodyPiece(out, maxChunk);
}

bool ResponseWriter::NextBodyPiece(std::vector<std::uint8_t>& out, std::size_t maxChunk)
{
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(maxChunk, FLength - FSent));
    if (FResponse.BodyFile.empty()) {
        const auto from = FResponse.Body.begin() + static_cast<std::ptrdiff_t>(FSent);
        out.assign(from, from + static_cast<std::ptrdiff_t>(n));
    } else {
        out.resize(n);
        // A file that shrank after it was measured cannot keep the promised length.
        if (FFile->ReadAt(FSent, out) != n)
            throw std::runtime_error(std::string(kBodyFileText) + FResponse.BodyFile.string());
    }
    FSent += n;
    return true;
}

std::vector<std::uint8_t> SerializeResponse(Response response, const WriterOptions& options)
{
    ResponseWriter writer(std::move(response), options);
    std::vector<std::uint8_t> all, piece;
    while (writer.Next(piece, 1024 * 1024))
        all.insert(all.end(), piece.begin(), piece.end());
    return all;
}

} // namespace qel::platform::http

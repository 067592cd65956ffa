#include "platform/http/DocumentRoot.h"

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>

namespace qel::platform::http {

namespace fs = std::filesystem;

namespace {

// Rejected on the text alone, before the file system is asked anything.
bool SafeDocument(std::string_view document)
{
    if (document.empty() || document.front() != '/')
        return false;
    if (document.find('\\') != std::string_view::npos || document.find('\0') != std::string_view::npos)
        return false;
    std::size_t start = 1;
    while (start <= document.size()) {
        const auto end = std::min(document.find('/', start), document.size());
        const auto segment = document.substr(start, end - start);
        if (segment == "." || segment == "..")
            return false;
        start = end + 1;
    }
    return true;
}

// Component-wise, so "/srv/www2" is not inside "/srv/www".
bool Inside(const fs::path& base, const fs::path& candidate)
{
    auto b = base.begin();
    auto c = candidate.begin();
    for (; b != base.end(); ++b, ++c)
        if (c == candidate.end() || *b != *c)
            return false;
    return true;
}

DocumentResolution Verdict(DocumentVerdict verdict, fs::path file = {})
{
    return {verdict, std::move(file)};
}

// The canonical form of a file that exists inside base, checked again after symbolic links.
// `status` is the path's own (links followed), or none when not asked yet.
DocumentResolution Regular(const fs::path& base, const fs::path& path, std::optional<fs::file_status> status = {})
{
    std::error_code ec;
    const auto real = fs::canonical(path, ec);
    if (ec)
        return Verdict(DocumentVerdict::NotFound);
    if (!Inside(base, real))
        return Verdict(DocumentVerdict::Refused);
    if (!status)
        status = fs::status(real, ec);
    if (ec)
        return Verdict(DocumentVerdict::NotFound);
    if (fs::is_directory(*status))
        return Verdict(DocumentVerdict::NotFound);
    // Devices, pipes and sockets are never content.
    return fs::is_regular_file(*status) ? Verdict(DocumentVerdict::Serve, real) : Verdict(DocumentVerdict::Refused);
}

// The root's canonical form, remembered by each thread for a second: resolving it again costs a
// look-up of every component for every request, and a root that is switched (a link to the
// current release) takes effect within that second.
std::optional<fs::path> CanonicalRoot(const fs::path& root)
{
    using Clock = std::chrono::steady_clock;
    struct Remembered {
        fs::path Root, Base;
        Clock::time_point Until;
    };
    thread_local Remembered remembered;
    const auto now = Clock::now();
    if (now < remembered.Until && remembered.Root == root)
        return remembered.Base;
    std::error_code ec;
    auto base = fs::canonical(root, ec);
    if (ec || !fs::is_directory(base, ec))
        return std::nullopt;
    remembered = {root, base, now + std::chrono::seconds(1)};
    return base;
}

} // namespace

bool LooksServable(const fs::path& root, std::string_view document)
{
    std::error_code ec;
    return SafeDocument(document) && fs::is_regular_file(root / fs::path(std::string(document.substr(1))), ec);
}

DocumentResolution ResolveDocument(const fs::path& root, std::string_view document, const DocumentRootOptions& options)
{
    if (!SafeDocument(document))
        return Verdict(DocumentVerdict::Refused);
    const auto found = CanonicalRoot(root);
    if (!found)
        return Verdict(DocumentVerdict::NotFound);
    const fs::path& base = *found;
    // Text checks ruled out ".." segments; links are followed by Regular, which checks again.
    const auto candidate = base / fs::path(std::string(document.substr(1)));
    std::error_code ec;
    const auto status = fs::status(candidate, ec);
    if (ec)
        return Regular(base, candidate); // missing, or not reachable: Regular says which
    if (fs::is_directory(status)) {
        const auto real = fs::canonical(candidate, ec);
        if (ec)
            return Verdict(DocumentVerdict::NotFound);
        if (!Inside(base, real))
            return Verdict(DocumentVerdict::Refused);
        return options.ServeIndexFile ? Regular(base, real / "index.html") : Verdict(DocumentVerdict::NotFound);
    }
    return Regular(base, candidate, status);
}

} // namespace qel::platform::http

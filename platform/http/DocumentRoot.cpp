#include "platform/http/DocumentRoot.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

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
    return {verdict, std::move(file), nullptr};
}

// Opens the file and learns where it really is from the open descriptor: an open, an fstat and a
// readlink instead of a look-up per path component. Non-blocking, so a pipe never holds the
// caller; none but regular files are kept.
DocumentResolution OpenRegular(const fs::path& base, const fs::path& path)
{
    core::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!fd)
        return Verdict(DocumentVerdict::NotFound);
    struct stat st {};
    if (::fstat(fd.Get(), &st) != 0)
        return Verdict(DocumentVerdict::NotFound);
    if (S_ISDIR(st.st_mode))
        return Verdict(DocumentVerdict::NotFound);
    const std::string link = "/proc/self/fd/" + std::to_string(fd.Get());
    char target[PATH_MAX];
    const ssize_t n = ::readlink(link.c_str(), target, sizeof target);
    std::error_code ec;
    const fs::path real = n > 0 && static_cast<std::size_t>(n) < sizeof target ? fs::path(std::string(target, static_cast<std::size_t>(n)))
                                                                                : fs::canonical(path, ec);
    if (ec)
        return Verdict(DocumentVerdict::NotFound);
    if (!Inside(base, real))
        return Verdict(DocumentVerdict::Refused);
    // Devices, pipes and sockets are never content.
    if (!S_ISREG(st.st_mode))
        return Verdict(DocumentVerdict::Refused);
    auto resolution = Verdict(DocumentVerdict::Serve, real);
    ::fcntl(fd.Get(), F_SETFL, ::fcntl(fd.Get(), F_GETFL) & ~O_NONBLOCK);
    resolution.Opened = std::make_shared<core::FileStream>(std::move(fd), real.string());
    return resolution;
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
    if (fs::is_directory(candidate, ec)) {
        const auto real = fs::canonical(candidate, ec);
        if (ec)
            return Verdict(DocumentVerdict::NotFound);
        if (!Inside(base, real))
            return Verdict(DocumentVerdict::Refused);
        return options.ServeIndexFile ? OpenRegular(base, real / "index.html") : Verdict(DocumentVerdict::NotFound);
    }
    return OpenRegular(base, candidate);
}

} // namespace qel::platform::http

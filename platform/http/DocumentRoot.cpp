#include "platform/http/DocumentRoot.h"

#include "platform/http/DocumentCache.h"

#include <fcntl.h>
#include <limits.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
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
    resolution.Opened = std::make_shared<core::FileStream>(std::move(fd), real.string(), static_cast<std::uint64_t>(st.st_size));
    return resolution;
}

// The root's canonical form and an open descriptor of it, remembered for a second: resolving
// it again costs a look-up of every component for every request, and a root that is switched
// (a link to the current release) takes effect within that second. One for the process, not
// per thread: a thread kept idle in a pool must not hold a descriptor.
struct RootFolder {
    fs::path Root, Base;
    core::UniqueFd Fd;
    std::chrono::steady_clock::time_point Until;
};

std::shared_ptr<const RootFolder> OpenRoot(const fs::path& root)
{
    using Clock = std::chrono::steady_clock;
    static std::mutex lock;
    static std::shared_ptr<const RootFolder> remembered;
    const auto now = Clock::now();
    {
        std::lock_guard l(lock);
        if (remembered && now < remembered->Until && remembered->Root == root)
            return remembered;
    }
    std::error_code ec;
    auto base = fs::canonical(root, ec);
    if (ec || !fs::is_directory(base, ec))
        return nullptr;
    auto folder = std::make_shared<RootFolder>();
    folder->Fd.Reset(::open(base.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    folder->Root = root;
    folder->Base = std::move(base);
    folder->Until = now + std::chrono::seconds(1);
    std::lock_guard l(lock);
    remembered = folder; // the one it replaces closes when its last user is done
    return folder;
}

// Small files are answered from memory while they stay the same file.
constexpr std::size_t kCachedFileBytes = 64 * 1024;
constexpr std::size_t kCachedTotalBytes = 8 * 1024 * 1024;
// A file modified this recently may still be being written: its modification time could stay
// the same through another write, so it is read from disk until it has been quiet this long.
constexpr auto kQuietBeforeCaching = std::chrono::seconds(2);

DocumentCache& Cache()
{
    static DocumentCache cache(kCachedFileBytes, kCachedTotalBytes);
    return cache;
}

// A file below the root served before and still the same file: one stat. The stat follows links
// on the way; an entry only answers for the very file (device and inode) it was read from
// beneath the root, so nothing outside is ever shown.
std::optional<DocumentResolution> FromCache(const RootFolder& root, const std::string& relative, const std::string& key)
{
    struct stat st {};
    if (!root.Fd || relative.empty() || relative.front() == '/' ||
        ::fstatat(root.Fd.Get(), relative.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))
        return std::nullopt;
    const auto entry = Cache().Find(key, FileIdentity::Of(st));
    if (!entry)
        return std::nullopt;
    auto resolution = Verdict(DocumentVerdict::Serve, entry->File);
    resolution.Opened = entry->Bytes;
    return resolution;
}

bool QuietLongEnough(const struct stat& st)
{
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    return now - std::chrono::seconds(st.st_mtim.tv_sec) > kQuietBeforeCaching;
}

// Reads a small file whole into the cache and answers from there; else the open file.
std::shared_ptr<core::Stream> KeepIfSmall(core::UniqueFd fd, const fs::path& file, const struct stat& st,
                                          const std::string& key)
{
    const auto size = static_cast<std::uint64_t>(st.st_size);
    auto opened = std::make_shared<core::FileStream>(std::move(fd), file.string(), size);
    if (size > Cache().MaxFileBytes() || !QuietLongEnough(st))
        return opened;
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(size));
    if (opened->ReadAt(0, bytes) != bytes.size())
        return opened;
    auto entry = std::make_shared<CachedDocument>();
    entry->Identity = FileIdentity::Of(st);
    entry->File = file;
    entry->Bytes = std::make_shared<core::SharedBytesStream>(std::move(bytes));
    std::shared_ptr<core::Stream> kept = entry->Bytes;
    Cache().Add(key, std::move(entry));
    return kept;
}

// The common case in one call: a regular file below the root reached without any link. The
// kernel refuses links and anything outside the folder, so the file's place is known without
// asking. Anything else (a link, a folder, an old kernel) takes the general path (nullopt).
std::optional<DocumentResolution> OpenPlainBelow(const RootFolder& root, const std::string& relative,
                                                 const std::string& key)
{
    if (!root.Fd || relative.empty() || relative.front() == '/')
        return std::nullopt;
    struct open_how how {};
    how.flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    core::UniqueFd fd(static_cast<int>(::syscall(SYS_openat2, root.Fd.Get(), relative.c_str(), &how, sizeof how)));
    if (!fd)
        return std::nullopt; // also a miss: the remembered folder may have been replaced
    struct stat st {};
    if (::fstat(fd.Get(), &st) != 0 || S_ISDIR(st.st_mode))
        return std::nullopt;
    // Devices, pipes and sockets are never content.
    if (!S_ISREG(st.st_mode))
        return Verdict(DocumentVerdict::Refused);
    // O_NONBLOCK stays: reads of a regular file ignore it.
    auto resolution = Verdict(DocumentVerdict::Serve, root.Base / relative);
    try {
        resolution.Opened = KeepIfSmall(std::move(fd), resolution.File, st, key);
    } catch (const std::runtime_error&) {
        return Verdict(DocumentVerdict::NotFound);
    }
    return resolution;
}

} // namespace

DocumentResolution ResolveDocument(const fs::path& root, std::string_view document, const DocumentRootOptions& options)
{
    if (!SafeDocument(document))
        return Verdict(DocumentVerdict::Refused);
    const auto folder = OpenRoot(root);
    if (!folder)
        return Verdict(DocumentVerdict::NotFound);
    const std::string relative(document.substr(1));
    const std::string key = folder->Base.native() + '\0' + relative;
    if (auto cached = FromCache(*folder, relative, key))
        return std::move(*cached);
    if (auto plain = OpenPlainBelow(*folder, relative, key))
        return std::move(*plain);
    const fs::path& base = folder->Base;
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

#pragma once
// Maps a decoded request path to a file below a root folder, and never to anything outside it.
#include "platform/core/Stream.h"

#include <filesystem>
#include <memory>
#include <string_view>

namespace qel::platform::http {

enum class DocumentVerdict {
    Serve,    // File names a regular file inside the root
    NotFound, // nothing to serve here (missing, or a folder without an index file)
    Refused,  // the path tries to leave the root or is malformed; never served
};

struct DocumentResolution {
    DocumentVerdict Verdict = DocumentVerdict::NotFound;
    std::filesystem::path File; // canonical, set with Serve
    std::shared_ptr<core::Stream> Opened; // File's content ready to read, set with Serve when it is
};

struct DocumentRootOptions {
    // A folder is never listed; with this on, its "index.html" is served instead.
    bool ServeIndexFile = false;
};

// root: the folder files are served from (a trailing separator is fine). document: the request
// path, percent-decoded once. Refused: no leading "/", a "." or ".." segment, a backslash, a NUL
// byte, or a resolved path (symbolic links
// followed) outside the canonical root. A missing root serves nothing.
DocumentResolution ResolveDocument(const std::filesystem::path& root, std::string_view document,
                                   const DocumentRootOptions& options = {});

} // namespace qel::platform::http

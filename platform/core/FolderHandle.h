#pragma once
// A folder opened once: files are created, renamed and removed relative to it, so a name in it
// is never resolved through a symbolic link to somewhere else.
#include "platform/core/UniqueFd.h"

#include <filesystem>
#include <string>
#include <string_view>

namespace qel::platform::core {

inline constexpr std::string_view kCannotOpenFolderText = "Cannot open folder";
inline constexpr std::string_view kCannotCreateFileText = "Cannot create file";
inline constexpr std::string_view kCannotRenameFileText = "Cannot rename file";

class FolderHandle {
public:
    // Throws std::runtime_error when the path is not a folder that can be opened.
    explicit FolderHandle(std::filesystem::path folder);

    // A new file, opened for reading and writing with mode 0600; an empty handle when the name
    // is taken (by anything, a symbolic link included). Throws std::runtime_error otherwise.
    UniqueFd CreateNew(const std::string& name) const;
    // Moves from over to, replacing whatever to named (a symbolic link is replaced, not
    // followed); throws std::runtime_error when it cannot.
    void Rename(const std::string& from, const std::string& to) const;
    // Removes the name if it is there; never throws.
    void Remove(const std::string& name) const noexcept;

    const std::filesystem::path& Path() const { return FPath; }
    // "<folder>/<name>", for messages.
    std::string Describe(const std::string& name) const;

private:
    std::filesystem::path FPath;
    UniqueFd FFd;
};

} // namespace qel::platform::core

#include "platform/core/FolderHandle.h"

#include "platform/core/Stream.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

namespace qel::platform::core {

FolderHandle::FolderHandle(std::filesystem::path folder) : FPath(std::move(folder))
{
    FFd.Reset(::open(FPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!FFd)
        throw std::runtime_error(FileErrorText(kCannotOpenFolderText, FPath.string(), errno));
}

UniqueFd FolderHandle::CreateNew(const std::string& name) const
{
    UniqueFd fd(::openat(FFd.Get(), name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd && errno != EEXIST)
        throw std::runtime_error(FileErrorText(kCannotCreateFileText, Describe(name), errno));
    return fd;
}

void FolderHandle::Rename(const std::string& from, const std::string& to) const
{
    if (::renameat(FFd.Get(), from.c_str(), FFd.Get(), to.c_str()) != 0)
        throw std::runtime_error(FileErrorText(kCannotRenameFileText, Describe(to), errno));
}

void FolderHandle::Remove(const std::string& name) const noexcept
{
    ::unlinkat(FFd.Get(), name.c_str(), 0);
}

std::string FolderHandle::Describe(const std::string& name) const
{
    return (FPath / name).string();
}

} // namespace qel::platform::core

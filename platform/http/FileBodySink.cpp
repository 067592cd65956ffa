/*
 * Creates a file exclusively, appends the body through its open descriptor, and unlinks it by path
 * on destruction unless it was kept. CreateNew reports a taken name as nullptr, so a caller can
 * try another.
 */
#include "platform/http/FileBodySink.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

namespace qel::platform::http {

std::shared_ptr<FileBodySink> FileBodySink::CreateNew(const std::filesystem::path& file)
{
    core::UniqueFd fd(::open(file.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd && errno == EEXIST)
        return nullptr;
    if (!fd)
        throw std::runtime_error(core::FileErrorText(kCannotCreateUploadText, file.string(), errno));
    return std::shared_ptr<FileBodySink>(new FileBodySink(file, std::move(fd)));
}

// FFile is declared before FBody, so it is already set when FBody takes its name.
FileBodySink::FileBodySink(std::filesystem::path file, core::UniqueFd fd)
    : FFile(std::move(file)), FBody(std::move(fd), FFile.string())
{
}

FileBodySink::~FileBodySink()
{
    if (!FKeep)
        ::unlink(FFile.c_str());
}

void FileBodySink::Write(std::span<const std::uint8_t> bytes)
{
    FBody.Write(bytes);
}

} // namespace qel::platform::http

#include "platform/core/Stream.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace qel::platform::core {

std::string FileErrorText(std::string_view what, std::string_view name, int errnum)
{
    return std::string(what) + " " + std::string(name) + ": " + std::strerror(errnum);
}

std::size_t Stream::Read(std::span<std::uint8_t> buffer)
{
    const std::size_t n = ReadAt(FPosition, buffer);
    FPosition += n;
    return n;
}

void Stream::Write(std::span<const std::uint8_t> bytes)
{
    WriteAt(FPosition, bytes);
    FPosition += bytes.size();
}

// ---- In memory ------------------------------------------------------------------------------

namespace {

std::size_t CopyOut(const std::vector<std::uint8_t>& bytes, std::uint64_t position, std::span<std::uint8_t> buffer)
{
    if (position >= bytes.size())
        return 0;
    const std::size_t n = std::min<std::uint64_t>(buffer.size(), bytes.size() - position);
    std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(position), n, buffer.begin());
    return n;
}

} // namespace

std::size_t MemoryStream::ReadAt(std::uint64_t position, std::span<std::uint8_t> buffer)
{
    return CopyOut(FBytes, position, buffer);
}

void MemoryStream::WriteAt(std::uint64_t position, std::span<const std::uint8_t> bytes)
{
    if (position + bytes.size() > FBytes.size())
        FBytes.resize(position + bytes.size());
    std::copy(bytes.begin(), bytes.end(), FBytes.begin() + static_cast<std::ptrdiff_t>(position));
}

std::size_t SharedBytesStream::ReadAt(std::uint64_t position, std::span<std::uint8_t> buffer)
{
    return CopyOut(FBytes, position, buffer);
}

void SharedBytesStream::WriteAt(std::uint64_t, std::span<const std::uint8_t>)
{
    throw std::runtime_error("shared bytes are read-only");
}

// ---- Over a file ----------------------------------------------------------------------------

std::unique_ptr<FileStream> OpenFileForReading(const std::string& name)
{
    UniqueFd fd(::open(name.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd)
        throw std::runtime_error(FileErrorText(kCannotReadFileText, name, errno));
    return std::make_unique<FileStream>(std::move(fd), name);
}

std::uint64_t FileStream::Size() const
{
    if (FSizeAtOpen)
        return *FSizeAtOpen;
    struct stat st {};
    if (::fstat(FFd.Get(), &st) != 0)
        throw std::runtime_error(FileErrorText(kCannotReadFileText, FName, errno));
    return static_cast<std::uint64_t>(st.st_size);
}

std::size_t FileStream::ReadAt(std::uint64_t position, std::span<std::uint8_t> buffer)
{
    std::size_t total = 0;
    while (total < buffer.size()) {
        const ssize_t n = ::pread(FFd.Get(), buffer.data() + total, buffer.size() - total,
                                  static_cast<off_t>(position + total));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            throw std::runtime_error(FileErrorText(kCannotReadFileText, FName, errno));
        if (n == 0)
            break;
        total += static_cast<std::size_t>(n);
    }
    return total;
}

void FileStream::WriteAt(std::uint64_t position, std::span<const std::uint8_t> bytes)
{
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::pwrite(FFd.Get(), bytes.data() + done, bytes.size() - done,
                                   static_cast<off_t>(position + done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            throw std::runtime_error(FileErrorText(kCannotWriteFileText, FName, n < 0 ? errno : EIO));
        done += static_cast<std::size_t>(n);
    }
}

} // namespace qel::platform::core

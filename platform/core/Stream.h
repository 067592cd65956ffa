#pragma once
// Byte streams with a position, for data whose handling depends on where bytes lie (stored
// uploads, message records): an interface, one in memory and one over an open file.
#include "platform/core/UniqueFd.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qel::platform::core {

class Stream {
public:
    virtual ~Stream() = default;

    virtual std::uint64_t Size() const = 0;
    // Reads up to buffer.size() bytes at position; fewer only at the end. Throws
    // std::runtime_error when the bytes cannot be read.
    virtual std::size_t ReadAt(std::uint64_t position, std::span<std::uint8_t> buffer) = 0;
    // Writes all bytes at position, growing the stream as needed; throws std::runtime_error
    // when it cannot.
    virtual void WriteAt(std::uint64_t position, std::span<const std::uint8_t> bytes) = 0;
    // All of the content when it already sits in memory unchanging, so readers can copy from
    // it directly; empty otherwise.
    virtual std::span<const std::uint8_t> InMemory() const { return {}; }

    std::uint64_t Position() const { return FPosition; }
    void Seek(std::uint64_t position) { FPosition = position; }
    // At the position, moving past what was read or written.
    std::size_t Read(std::span<std::uint8_t> buffer);
    void Write(std::span<const std::uint8_t> bytes);

private:
    std::uint64_t FPosition = 0;
};

class MemoryStream final : public Stream {
public:
    MemoryStream() = default;
    explicit MemoryStream(std::vector<std::uint8_t> bytes) : FBytes(std::move(bytes)) {}
    explicit MemoryStream(std::string_view text) : FBytes(text.begin(), text.end()) {}

    std::uint64_t Size() const override { return FBytes.size(); }
    std::size_t ReadAt(std::uint64_t position, std::span<std::uint8_t> buffer) override;
    void WriteAt(std::uint64_t position, std::span<const std::uint8_t> bytes) override;
    const std::vector<std::uint8_t>& Bytes() const { return FBytes; }

private:
    std::vector<std::uint8_t> FBytes;
};

// Bytes that many readers share and nobody changes: ReadAt from any thread at once; writing
// throws.
class SharedBytesStream final : public Stream {
public:
    explicit SharedBytesStream(std::vector<std::uint8_t> bytes) : FBytes(std::move(bytes)) {}

    std::uint64_t Size() const override { return FBytes.size(); }
    std::size_t ReadAt(std::uint64_t position, std::span<std::uint8_t> buffer) override;
    void WriteAt(std::uint64_t position, std::span<const std::uint8_t> bytes) override;
    std::span<const std::uint8_t> InMemory() const override { return FBytes; }

private:
    const std::vector<std::uint8_t> FBytes;
};

// Reads and writes an open file in place (pread/pwrite); the name only goes into messages.
class FileStream final : public Stream {
public:
    FileStream(UniqueFd fd, std::string name) : FFd(std::move(fd)), FName(std::move(name)) {}
    // A file opened for reading whose size the opener already learned: Size() answers that.
    FileStream(UniqueFd fd, std::string name, std::uint64_t sizeAtOpen)
        : FFd(std::move(fd)), FName(std::move(name)), FSizeAtOpen(sizeAtOpen)
    {
    }

    std::uint64_t Size() const override;
    std::size_t ReadAt(std::uint64_t position, std::span<std::uint8_t> buffer) override;
    void WriteAt(std::uint64_t position, std::span<const std::uint8_t> bytes) override;
    int Fd() const { return FFd.Get(); }
    const std::string& Name() const { return FName; }

private:
    UniqueFd FFd;
    std::string FName;
    std::optional<std::uint64_t> FSizeAtOpen;
};

// An existing file opened for reading; throws std::runtime_error with the system's reason.
std::unique_ptr<FileStream> OpenFileForReading(const std::string& name);

inline constexpr std::string_view kCannotReadFileText = "Cannot read file";
inline constexpr std::string_view kCannotWriteFileText = "Cannot write file";

// "<what> <name>: <the system's text for errnum>".
std::string FileErrorText(std::string_view what, std::string_view name, int errnum);

} // namespace qel::platform::core

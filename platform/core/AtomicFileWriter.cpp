/*
 * Writes bytes to a randomly named temporary file and renames it to the final name at the end. The
 * constructor opens the file, Write may then run many times, and Commit comes last. FCommitted
 * decides whether the destructor removes the temporary file. The folder is held by reference and
 * must outlive the writer.
 */
#include "platform/core/AtomicFileWriter.h"

#include "platform/core/Stream.h"
#include "platform/crypto/Random.h"

#include <unistd.h>

#include <array>
#include <cerrno>
#include <stdexcept>

namespace qel::platform::core {

namespace {

// Enough tries that only a broken generator or a full folder exhausts them.
constexpr int kNameAttempts = 16;

std::string RandomTemporaryName()
{
    std::array<std::uint8_t, 12> bytes{};
    crypto::RandomBytes(bytes);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string name = ".";
    for (std::uint8_t b : bytes) {
        // Two digits per byte, high half first: 0xAF gives "af", and 12 bytes give 24 digits.
        name += kHex[b >> 4];
        name += kHex[b & 15];
    }
    return name + std::string(kTemporaryFileSuffix);
}

} // namespace

AtomicFileWriter::AtomicFileWriter(const FolderHandle& folder, std::string finalName)
    : FFolder(folder), FFinalName(std::move(finalName))
{
    for (int attempt = 0; attempt < kNameAttempts && !FFd; ++attempt) {
        FTemporaryName = RandomTemporaryName();
        FFd = FFolder.CreateNew(FTemporaryName);
    }
    if (!FFd)
        throw std::runtime_error(FileErrorText(kCannotCreateFileText, FFolder.Describe(FFinalName), EEXIST));
}

AtomicFileWriter::~AtomicFileWriter()
{
    if (FCommitted)
        return;
    FFd.Reset();
    FFolder.Remove(FTemporaryName);
}

void AtomicFileWriter::Write(std::span<const std::uint8_t> bytes)
{
    while (!bytes.empty()) {
        // write may take only part: if 4096 of 10000 bytes go out, the next round offers the
        // remaining 5904.
        const ssize_t n = ::write(FFd.Get(), bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR)
            continue;
        // A return of 0 sets no errno, so EIO stands in for the reason.
        if (n <= 0)
            Fail(kCannotWriteFileText, n < 0 ? errno : EIO);
        bytes = bytes.subspan(static_cast<std::size_t>(n));
    }
}

void AtomicFileWriter::Commit()
{
    // Closing can still report a failed write, so it comes before the rename, while the old file
    // is untouched.
    if (FFd.Close() != 0)
        Fail(kCannotWriteFileText, errno);
    FFolder.Rename(FTemporaryName, FFinalName);
    // Set only after the rename, so an exception before this point leaves the cleanup to the
    // destructor.
    FCommitted = true;
}

void AtomicFileWriter::Fail(std::string_view what, int errnum)
{
    throw std::runtime_error(FileErrorText(what, FFolder.Describe(FFinalName), errnum));
}

} // namespace qel::platform::core

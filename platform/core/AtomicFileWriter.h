#pragma once
// Writes a file in a folder under a fresh temporary name and puts it in place with one rename
// on Commit: readers see the old file or the whole new one, two writers of one name never mix
// their bytes, and a failed write leaves nothing behind.
#include "platform/core/FolderHandle.h"
#include "platform/core/UniqueFd.h"

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace qel::platform::core {

// Temporary names end so; names with this ending are not to be handed out as final names.
inline constexpr std::string_view kTemporaryFileSuffix = ".qel_tmp";

class AtomicFileWriter {
public:
    // Creates the temporary file; throws std::runtime_error when it cannot.
    AtomicFileWriter(const FolderHandle& folder, std::string finalName);
    // Without Commit the temporary file is removed.
    ~AtomicFileWriter();
    AtomicFileWriter(const AtomicFileWriter&) = delete;
    AtomicFileWriter& operator=(const AtomicFileWriter&) = delete;

    // Appends all bytes; throws std::runtime_error (with the system's reason) when it cannot.
    void Write(std::span<const std::uint8_t> bytes);
    // Closes the file and renames it over the final name; throws std::runtime_error when
    // either fails (the temporary file is then removed).
    void Commit();

    const std::string& TemporaryName() const { return FTemporaryName; }

private:
    void Fail(std::string_view what, int errnum);

    const FolderHandle& FFolder;
    std::string FFinalName;
    std::string FTemporaryName;
    UniqueFd FFd;
    bool FCommitted = false;
};

} // namespace qel::platform::core

#pragma once
// A request body written straight into a new file, which goes again with the sink unless kept.
#include "platform/core/Stream.h"
#include "platform/http/PostStream.h"

#include <filesystem>
#include <memory>
#include <string_view>

namespace qel::platform::http {

// How the names of stored request bodies end.
inline constexpr std::string_view kStoredBodySuffix = ".qel_ps";
inline constexpr std::string_view kCannotCreateUploadText = "Cannot create upload file";

class FileBodySink final : public BodySink {
public:
    // Creates the file, mode 0600; it must not exist yet, not even as a symbolic link. Returns
    // nullptr when the name is taken; throws std::runtime_error for any other failure.
    static std::shared_ptr<FileBodySink> CreateNew(const std::filesystem::path& file);
    // Removes the file unless Keep was called.
    ~FileBodySink() override;
    FileBodySink(const FileBodySink&) = delete;
    FileBodySink& operator=(const FileBodySink&) = delete;

    // Appends; throws std::runtime_error with the system's reason (a full disk, ...).
    void Write(std::span<const std::uint8_t> bytes) override;
    void Finish() override {}

    const std::filesystem::path& File() const { return FFile; }
    // The stored bytes, to read back (the same open file, whatever its name names meanwhile).
    core::Stream& Body() { return FBody; }
    // The file stays when the sink goes.
    void Keep() { FKeep = true; }

private:
    FileBodySink(std::filesystem::path file, core::UniqueFd fd);

    std::filesystem::path FFile;
    core::FileStream FBody;
    bool FKeep = false;
};

} // namespace qel::platform::http

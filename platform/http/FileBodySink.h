#pragma once
// A request body written straight into a file.
#include "platform/http/PostStream.h"

#include <filesystem>
#include <fstream>

namespace qel::platform::http {

class FileBodySink final : public BodySink {
public:
    // Creates the file (it must not exist yet); throws std::runtime_error when it cannot.
    explicit FileBodySink(std::filesystem::path file);
    void Write(std::span<const std::uint8_t> bytes) override;
    void Finish() override;
    const std::filesystem::path& File() const { return FFile; }

private:
    std::filesystem::path FFile;
    std::ofstream FOut;
};

} // namespace qel::platform::http

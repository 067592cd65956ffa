#include "platform/http/FileBodySink.h"

#include <stdexcept>

namespace qel::platform::http {

FileBodySink::FileBodySink(std::filesystem::path file) : FFile(std::move(file))
{
    FOut.open(FFile, std::ios::binary | std::ios::out | std::ios::trunc);
    if (!FOut)
        throw std::runtime_error("Cannot create upload file: " + FFile.string());
}

void FileBodySink::Write(std::span<const std::uint8_t> bytes)
{
    FOut.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    if (!FOut)
        throw std::runtime_error("Cannot write upload file: " + FFile.string());
}

void FileBodySink::Finish()
{
    FOut.close();
    if (FOut.fail())
        throw std::runtime_error("Cannot finish upload file: " + FFile.string());
}

} // namespace qel::platform::http

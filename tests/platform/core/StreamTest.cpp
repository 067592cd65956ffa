#include "platform/core/Stream.h"

#include "support/TempFolder.h"

#include <fcntl.h>

#include <gtest/gtest.h>

#include <memory>

using namespace qel::platform::core;

namespace {

std::span<const std::uint8_t> Bytes(std::string_view text)
{
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

std::string ReadAll(Stream& s, std::uint64_t at, std::size_t n)
{
    std::string out(n, '\0');
    out.resize(s.ReadAt(at, {reinterpret_cast<std::uint8_t*>(out.data()), n}));
    return out;
}

} // namespace

TEST(Stream, ReadsAndWritesInPlaceInMemoryAndInAFile)
{
    qel::test::TempFolder dir;
    const auto file = dir / "s.bin";
    std::vector<std::unique_ptr<Stream>> streams;
    streams.push_back(std::make_unique<MemoryStream>());
    streams.push_back(std::make_unique<FileStream>(UniqueFd(::open(file.c_str(), O_RDWR | O_CREAT, 0600)), "s.bin"));
    for (auto& s : streams) {
        s->Write(Bytes("hello world"));
        EXPECT_EQ(s->Position(), 11u);
        s->WriteAt(6, Bytes("there!"));
        EXPECT_EQ(s->Size(), 12u);
        EXPECT_EQ(ReadAll(*s, 0, 100), "hello there!");
        EXPECT_EQ(ReadAll(*s, 6, 3), "the");
        EXPECT_EQ(ReadAll(*s, 12, 3), "");
        EXPECT_EQ(ReadAll(*s, 99, 3), "");
        s->Seek(1);
        std::array<std::uint8_t, 4> four{};
        EXPECT_EQ(s->Read(four), 4u);
        EXPECT_EQ(s->Position(), 5u);
        EXPECT_EQ(std::string(four.begin(), four.end()), "ello");
    }
    EXPECT_EQ(qel::test::ReadFile(file), "hello there!");
}

TEST(Stream, AFileErrorNamesTheFileAndTheReason)
{
    FileStream broken(UniqueFd(::open("/dev/null", O_RDONLY)), "readonly.bin");
    try {
        broken.Write(Bytes("x"));
        FAIL() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), std::string(kCannotWriteFileText) + " readonly.bin: Bad file descriptor");
    }
}

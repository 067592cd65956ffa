#include "platform/core/AtomicFileWriter.h"
#include "platform/core/Stream.h"

#include "support/FileSizeLimit.h"
#include "support/TempFolder.h"

#include <gtest/gtest.h>

#include <thread>

using namespace qel::platform::core;
using qel::test::NamesIn;
using qel::test::ReadFile;
using qel::test::WriteFile;
namespace fs = std::filesystem;

namespace {

std::span<const std::uint8_t> Bytes(std::string_view text)
{
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

} // namespace

TEST(AtomicFileWriter, CommitReplacesTheFileWhole)
{
    qel::test::TempFolder dir;
    WriteFile(dir / "a.txt", "old contents");
    FolderHandle folder(dir.Path());
    AtomicFileWriter file(folder, "a.txt");
    file.Write(Bytes("new "));
    EXPECT_EQ(ReadFile(dir / "a.txt"), "old contents") << "nothing shows before the commit";
    EXPECT_EQ(NamesIn(dir.Path()), (std::set<std::string>{"a.txt", file.TemporaryName()}));
    EXPECT_TRUE(file.TemporaryName().ends_with(kTemporaryFileSuffix));
    file.Write(Bytes("contents"));
    file.Commit();
    EXPECT_EQ(ReadFile(dir / "a.txt"), "new contents");
    EXPECT_EQ(NamesIn(dir.Path()), std::set<std::string>{"a.txt"});
}

TEST(AtomicFileWriter, WithoutCommitNothingStays)
{
    qel::test::TempFolder dir;
    WriteFile(dir / "a.txt", "old");
    FolderHandle folder(dir.Path());
    {
        AtomicFileWriter file(folder, "a.txt");
        file.Write(Bytes("half"));
    }
    EXPECT_EQ(NamesIn(dir.Path()), std::set<std::string>{"a.txt"});
    EXPECT_EQ(ReadFile(dir / "a.txt"), "old");
}

TEST(AtomicFileWriter, AWriteErrorNamesTheFileAndLeavesNothing)
{
    qel::test::TempFolder dir;
    WriteFile(dir / "big.bin", "old");
    FolderHandle folder(dir.Path());
    std::string message;
    {
        AtomicFileWriter file(folder, "big.bin");
        qel::test::FileSizeLimit limit(4096);
        try {
            file.Write(Bytes(std::string(10000, 'x')));
        } catch (const std::runtime_error& e) {
            message = e.what();
        }
    }
    EXPECT_EQ(message, std::string(kCannotWriteFileText) + " " + (dir / "big.bin").string() + ": File too large");
    EXPECT_EQ(NamesIn(dir.Path()), std::set<std::string>{"big.bin"});
    EXPECT_EQ(ReadFile(dir / "big.bin"), "old");
}

TEST(AtomicFileWriter, TwoWritersOfOneNameNeverMix)
{
    qel::test::TempFolder dir;
    FolderHandle folder(dir.Path());
    const std::string a(1 << 20, 'a'), b(1 << 20, 'b');
    for (int round = 0; round < 20; ++round) {
        auto write = [&](const std::string& bytes) {
            AtomicFileWriter file(folder, "same.bin");
            for (std::size_t at = 0; at < bytes.size(); at += 4096)
                file.Write(Bytes(std::string_view(bytes).substr(at, 4096)));
            file.Commit();
        };
        std::thread first(write, std::cref(a)), second(write, std::cref(b));
        first.join();
        second.join();
        const std::string got = ReadFile(dir / "same.bin");
        EXPECT_TRUE(got == a || got == b) << "round " << round << ": a mix of " << got.size() << " bytes";
        EXPECT_EQ(NamesIn(dir.Path()), std::set<std::string>{"same.bin"});
    }
}

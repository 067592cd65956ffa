#include "platform/core/FolderHandle.h"

#include "support/TempFolder.h"

#include <gtest/gtest.h>

using namespace qel::platform::core;
using qel::test::ReadFile;
using qel::test::WriteFile;
namespace fs = std::filesystem;

TEST(FolderHandle, NewFilesNeverTakeAnExistingNameOrFollowALink)
{
    qel::test::TempFolder dir, outside;
    WriteFile(dir / "taken.txt", "old");
    WriteFile(outside / "target.txt", "outside");
    fs::create_symlink(outside / "target.txt", dir / "link.txt");
    fs::create_symlink(outside / "absent.txt", dir / "dangling.txt");
    FolderHandle folder(dir.Path());
    for (const char* name : {"taken.txt", "link.txt", "dangling.txt"})
        EXPECT_FALSE(folder.CreateNew(name)) << name;
    EXPECT_EQ(ReadFile(dir / "taken.txt"), "old");
    EXPECT_EQ(ReadFile(outside / "target.txt"), "outside");
    EXPECT_FALSE(fs::exists(outside / "absent.txt"));

    const UniqueFd fd = folder.CreateNew("fresh.txt");
    ASSERT_TRUE(fd);
    EXPECT_EQ(fs::status(dir / "fresh.txt").permissions(), fs::perms::owner_read | fs::perms::owner_write);
}

TEST(FolderHandle, RenameReplacesALinkInsteadOfFollowingIt)
{
    qel::test::TempFolder dir, outside;
    WriteFile(outside / "target.txt", "outside");
    fs::create_symlink(outside / "target.txt", dir / "link.txt");
    WriteFile(dir / "new.txt", "new");
    FolderHandle folder(dir.Path());
    folder.Rename("new.txt", "link.txt");
    EXPECT_FALSE(fs::is_symlink(dir / "link.txt"));
    EXPECT_EQ(ReadFile(dir / "link.txt"), "new");
    EXPECT_EQ(ReadFile(outside / "target.txt"), "outside");
    folder.Remove("link.txt");
    folder.Remove("never-there.txt");
    EXPECT_TRUE(qel::test::NamesIn(dir.Path()).empty());
}

TEST(FolderHandle, FailuresNameTheFolderOrFile)
{
    qel::test::TempFolder dir;
    WriteFile(dir / "plain.txt", "x");
    const std::pair<fs::path, std::string> folders[] = {
        {dir / "missing", std::string(kCannotOpenFolderText) + " " + (dir / "missing").string() +
                              ": No such file or directory"},
        {dir / "plain.txt", std::string(kCannotOpenFolderText) + " " + (dir / "plain.txt").string() +
                                ": Not a directory"},
    };
    for (const auto& [path, message] : folders) {
        try {
            FolderHandle folder(path);
            ADD_FAILURE() << path;
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(e.what(), message);
        }
    }
    FolderHandle folder(dir.Path());
    EXPECT_THROW(folder.Rename("absent.txt", "x.txt"), std::runtime_error);
    EXPECT_THROW(folder.CreateNew("no/such/sub.txt"), std::runtime_error);
}

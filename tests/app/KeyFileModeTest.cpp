/*
 * Checks which permission bits of a key file bring a warning, by setting them on a real file and
 * comparing the full message. Paths without a regular key file behind them must stay silent.
 */
#include "KeyFileMode.h"

#include "support/TempFolder.h"

#include <gtest/gtest.h>

using vantorel::KeyFileWarning;

TEST(KeyFileMode, WarnsWhenGroupOrOthersHaveAnyAccess)
{
    qel::test::TempFolder folder;
    const auto key = folder / "qel.pem";
    qel::test::WriteFile(key, "key");
    // Owner bits don't matter, so 0700 is silent, while a single bit for others is enough: 0601
    // warns.
    const struct {
        std::filesystem::perms Mode;
        std::string Expected; // the mode in the warning; empty: no warning
    } cases[] = {
        {std::filesystem::perms(0600), ""}, {std::filesystem::perms(0400), ""},
        {std::filesystem::perms(0700), ""}, {std::filesystem::perms(0644), "0644"},
        {std::filesystem::perms(0640), "0640"}, {std::filesystem::perms(0604), "0604"},
        {std::filesystem::perms(0620), "0620"}, {std::filesystem::perms(0601), "0601"},
    };
    for (const auto& c : cases) {
        // This replaces the whole mode, so no row inherits bits from the one before.
        std::filesystem::permissions(key, c.Mode);
        const std::string warning = KeyFileWarning(key);
        if (c.Expected.empty()) {
            EXPECT_EQ(warning, "") << std::oct << static_cast<unsigned>(c.Mode);
            continue;
        }
        EXPECT_EQ(warning, "#Warning: key file " + key.string() + " is open to group or others (mode " + c.Expected +
                               "); run chmod 600 " + key.string());
    }
    EXPECT_EQ(KeyFileWarning(folder / "missing.pem"), "") << "loading it will say why";
    std::filesystem::create_directory(folder / "folder.pem");
    // Mode 0755 would bring a warning on a regular file, so the empty answer must come from this
    // being a folder.
    std::filesystem::permissions(folder / "folder.pem", std::filesystem::perms(0755));
    EXPECT_EQ(KeyFileWarning(folder / "folder.pem"), "") << "no key file at all";
    EXPECT_EQ(KeyFileWarning(""), "");
}

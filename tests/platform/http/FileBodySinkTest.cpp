#include "platform/http/FileBodySink.h"

#include "support/TempFolder.h"

#include <gtest/gtest.h>

using namespace qel::platform::http;
using qel::test::NamesIn;
using qel::test::ReadFile;
namespace fs = std::filesystem;

namespace {

std::span<const std::uint8_t> Bytes(std::string_view text)
{
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

} // namespace

TEST(FileBodySink, TheFileGoesWithTheSinkUnlessKept)
{
    qel::test::TempFolder dir;
    for (bool keep : {false, true}) {
        const auto file = dir / (keep ? "kept.qel_ps" : "dropped.qel_ps");
        {
            auto sink = FileBodySink::CreateNew(file);
            ASSERT_TRUE(sink);
            sink->Write(Bytes("body "));
            sink->Write(Bytes("bytes"));
            std::string back(10, '\0');
            EXPECT_EQ(sink->Body().ReadAt(0, {reinterpret_cast<std::uint8_t*>(back.data()), back.size()}), 10u);
            EXPECT_EQ(back, "body bytes");
            if (keep)
                sink->Keep();
        }
        EXPECT_EQ(fs::exists(file), keep);
    }
    EXPECT_EQ(ReadFile(dir / "kept.qel_ps"), "body bytes");
}

TEST(FileBodySink, ATakenNameIsNeverOpened)
{
    qel::test::TempFolder dir, outside;
    qel::test::WriteFile(dir / "taken.qel_ps", "someone else's");
    qel::test::WriteFile(outside / "target", "outside");
    fs::create_symlink(outside / "target", dir / "link.qel_ps");
    EXPECT_EQ(FileBodySink::CreateNew(dir / "taken.qel_ps"), nullptr);
    EXPECT_EQ(FileBodySink::CreateNew(dir / "link.qel_ps"), nullptr);
    EXPECT_EQ(ReadFile(dir / "taken.qel_ps"), "someone else's");
    EXPECT_EQ(ReadFile(outside / "target"), "outside");
    EXPECT_EQ(NamesIn(dir.Path()), (std::set<std::string>{"taken.qel_ps", "link.qel_ps"}));
    try {
        FileBodySink::CreateNew(dir / "missing" / "x.qel_ps");
        FAIL() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), std::string(kCannotCreateUploadText) + " " +
                                             (dir / "missing" / "x.qel_ps").string() + ": No such file or directory");
    }
}

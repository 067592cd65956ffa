/*
 * Runs the multipart/form-data decoder over bodies held in memory and compares the folder it
 * leaves behind with the names and contents expected. Extract feeds one body to a fresh decoder,
 * and Contents reads the folder back as a map, so a test is largely a comparison of two maps. The
 * tests go from the choice of files and names, through delimiters cut by block ends, to links,
 * simultaneous uploads and failing writes.
 */
#include "qelHTTP_MultipartFormData.h"

#include "platform/core/Stream.h"
#include "support/FileSizeLimit.h"
#include "support/MultipartBody.h"
#include "support/TempFolder.h"

#include <gtest/gtest.h>

#include <map>
#include <thread>

using qel::TqelHTTPMultipartFormDataDecoder;
using qel::platform::core::MemoryStream;
using qel::test::FormPart;
using qel::test::MultipartBody;
using qel::test::NamesIn;
using qel::test::ReadFile;
using qel::test::TempFolder;
using qel::test::WriteFile;
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kBoundary = "------------------------d74496d66958873e";

// Name -> contents of every entry in the folder (links show as "-> target").
std::map<std::string, std::string> Contents(const fs::path& folder)
{
    // Links are told apart before reading, because reading one would return its target's bytes and
    // hide whether the link was replaced or followed.
    std::map<std::string, std::string> out;
    for (const auto& name : NamesIn(folder)) {
        const fs::path p = folder / name;
        out[name] = fs::is_symlink(p) ? "-> " + fs::read_symlink(p).string() : ReadFile(p);
    }
    return out;
}

void Extract(const std::string& body, const fs::path& folder, std::int32_t blockSize = 100000,
             std::string_view boundary = kBoundary)
{
    // The boundary is passed without the two dashes that begin a delimiter: "XyZ" matches "--XyZ"
    // in the body.
    MemoryStream stream(body);
    TqelHTTPMultipartFormDataDecoder decoder;
    decoder.SetReadBlockSize(blockSize);
    decoder.ExtractFiles(stream, std::string(boundary), folder.string());
}

} // namespace

TEST(MultipartDecoder, DefaultBlockSize)
{
    EXPECT_EQ(TqelHTTPMultipartFormDataDecoder().ReadBlockSize(), 100000);
}

TEST(MultipartDecoder, WritesFileWithTheirNamesAndSkipsTheRest)
{
    // The length is given because the literal starts with a zero byte, which would otherwise end
    // it at once. The CR LF and two dashes inside begin a delimiter that the next byte breaks off,
    // so they must survive as data.
    const std::string binary("\0\r\n--\xff\r\n-", 9);
    struct Case {
        const char* What;
        std::string Body;
        std::map<std::string, std::string> Expected;
    };
    // A file is kept only once the delimiter after it came in full: 20 of the 40 boundary
    // characters leave nothing, all 40 keep the file even without the closing dashes. Names are
    // cut to their last component at either kind of slash, so "dir/" becomes empty and is skipped
    // like "..".
    const Case cases[] = {
        {"two files and a field",
         MultipartBody(kBoundary, {{"a", "one.txt", "first file"}, {"note", std::nullopt, "a field"},
                                   {"b", "two.bin", binary}}),
         {{"one.txt", "first file"}, {"two.bin", binary}}},
        {"empty file", MultipartBody(kBoundary, {{"a", "empty.txt", ""}}), {{"empty.txt", ""}}},
        {"directories and absolute paths",
         MultipartBody(kBoundary, {{"a", "sub/dir/rel.txt", "r"}, {"b", "/etc/abs.txt", "a"},
                                   {"c", "..\\..\\win.txt", "w"}, {"d", "../../up.txt", "u"}}),
         {{"rel.txt", "r"}, {"abs.txt", "a"}, {"win.txt", "w"}, {"up.txt", "u"}}},
        {"names that name no file",
         MultipartBody(kBoundary, {{"a", "..", "x"}, {"b", ".", "x"}, {"c", "dir/", "x"}, {"d", "", "x"},
                                   {"e", "a\tb", "x"}, {"f", "ok.txt", "kept"}}),
         {{"ok.txt", "kept"}}},
        {"name with blanks kept whole", MultipartBody(kBoundary, {{"a", "my report.pdf", "pdf"}}),
         {{"my report.pdf", "pdf"}}},
        {"closing delimiter missing",
         MultipartBody(kBoundary, {{"a", "whole.txt", "done"}, {"b", "cut.txt", "never ends"}}, false),
         {{"whole.txt", "done"}}},
        {"body ends inside the delimiter",
         MultipartBody(kBoundary, {{"a", "cut.txt", "data"}}, false) + "--" + std::string(kBoundary.substr(0, 20)),
         {}},
        {"a part's delimiter came, the closing one did not",
         MultipartBody(kBoundary, {{"a", "ended.txt", "data"}}, false) + "--" + std::string(kBoundary),
         {{"ended.txt", "data"}}},
        {"no delimiter", "just text, no delimiter at all\r\n", {}},
        {"other boundary", MultipartBody("another", {{"a", "x.txt", "x"}}), {}},
        {"nothing after the close is read",
         MultipartBody(kBoundary, {{"a", "in.txt", "in"}}) + MultipartBody(kBoundary, {{"a", "after.txt", "x"}}),
         {{"in.txt", "in"}}},
    };
    for (const auto& c : cases) {
        TempFolder dir;
        Extract(c.Body, dir.Path());
        EXPECT_EQ(Contents(dir.Path()), c.Expected) << c.What;
    }
}

TEST(MultipartDecoder, ADelimiterCutByABlockEndIsFound)
{
    // The first block ends at every offset in and around the delimiter that ends the file.
    const std::string boundary = "XyZ";
    const std::string head = "--XyZ\r\nContent-Disposition: form-data; name=\"f\"; filename=\"f.txt\"\r\n\r\n";
    const std::string delimiter = "\r\n--XyZ";
    constexpr std::int32_t kBlock = 128;
    for (std::size_t cut = 0; cut <= delimiter.size() + 4; ++cut) {
        // head is 69 bytes, so the data is 61 - cut bytes long. At cut 0 the delimiter starts two
        // bytes past the 128-byte block, at cut 2 exactly at its end; at cut 9 the block ends
        // right after the delimiter's 7 bytes, at cut 11 after the closing dashes too.
        const std::size_t dataSize = kBlock - head.size() - cut + 2;
        const std::string data(dataSize, 'd');
        const std::string body = head + data + delimiter + "--\r\n";
        TempFolder dir;
        Extract(body, dir.Path(), kBlock, boundary);
        EXPECT_EQ(Contents(dir.Path()), (std::map<std::string, std::string>{{"f.txt", data}})) << "cut " << cut;
    }
}

TEST(MultipartDecoder, SmallBlocksGiveTheSameFiles)
{
    // Neighbouring bytes differ by 7 modulo 251, so CR and LF both occur but never as a pair, and
    // no delimiter can arise by chance.
    std::string big;
    for (int i = 0; i < 5000; ++i)
        big += static_cast<char>(i * 7 % 251);
    const std::string body = MultipartBody(kBoundary, {{"a", "big.bin", big}, {"b", std::nullopt, "field"},
                                                       {"c", "small.txt", "\r\n"}, {"d", "empty", ""}});
    const std::map<std::string, std::string> expected = {{"big.bin", big}, {"small.txt", "\r\n"}, {"empty", ""}};
    // A delimiter with this boundary takes 44 bytes, counting CR LF and two dashes, so 87, 88 and
    // 89 lie around twice that. Even a block size of 0 must give whole files.
    for (std::int32_t block : {0, 1, 50, 87, 88, 89, 100, 1000, 4999, 100000}) {
        TempFolder dir;
        Extract(body, dir.Path(), block);
        EXPECT_EQ(Contents(dir.Path()), expected) << "block " << block;
    }
}

TEST(MultipartDecoder, AnExistingFileIsReplacedAndALinkNeverFollowed)
{
    TempFolder dir, outside;
    WriteFile(dir / "existing.txt", "old contents, longer than the new ones");
    WriteFile(outside / "victim.txt", "outside stays");
    fs::create_symlink(outside / "victim.txt", dir / "victim.txt");
    fs::create_symlink(outside.Path(), dir / "out");
    // The third part loses its "out/" and lands on the same victim.txt as the second. The later
    // part wins, hence "evil too", and the "out" link stays as it was.
    const std::string body = MultipartBody(kBoundary, {{"a", "existing.txt", "new"}, {"b", "victim.txt", "evil"},
                                                       {"c", "out/victim.txt", "evil too"}});
    Extract(body, dir.Path());
    EXPECT_EQ(Contents(dir.Path()), (std::map<std::string, std::string>{{"existing.txt", "new"},
                                                                       {"victim.txt", "evil too"},
                                                                       {"out", "-> " + outside.Path().string()}}));
    EXPECT_FALSE(fs::is_symlink(dir / "victim.txt"));
    EXPECT_EQ(Contents(outside.Path()), (std::map<std::string, std::string>{{"victim.txt", "outside stays"}}));
}

TEST(MultipartDecoder, TwoUploadsOfOneNameLeaveOneOfThemWhole)
{
    TempFolder dir;
    const std::string a(3 << 20, 'a'), b(3 << 20, 'b');
    for (int round = 0; round < 5; ++round) {
        auto upload = [&](const std::string& data) {
            Extract(MultipartBody(kBoundary, {{"f", "same.bin", data}}), dir.Path(), 4096);
        };
        // 3 MiB in blocks of 4096 bytes is 768 blocks per upload, which gives the two threads room
        // to overlap.
        std::thread first(upload, std::cref(a)), second(upload, std::cref(b));
        first.join();
        second.join();
        const std::string got = ReadFile(dir / "same.bin");
        EXPECT_TRUE(got == a || got == b) << "round " << round << ": " << got.size() << " bytes, mixed";
        EXPECT_EQ(NamesIn(dir.Path()), std::set<std::string>{"same.bin"});
    }
}

TEST(MultipartDecoder, AWriteFailureIsReportedAndLeavesNoHalfFile)
{
    TempFolder dir;
    WriteFile(dir / "big.bin", "the old file");
    const std::string body =
        MultipartBody(kBoundary, {{"a", "small.txt", "fits"}, {"b", "big.bin", std::string(64 * 1024, 'x')}});
    std::string message;
    {
        // The limit lives only in this block, so it is gone before the results are read. The 4
        // bytes of small.txt fit and the 64 KiB of big.bin do not, so the first part is already
        // finished when the second fails.
        qel::test::FileSizeLimit limit(16 * 1024);
        try {
            Extract(body, dir.Path());
        } catch (const std::runtime_error& e) {
            message = e.what();
        }
    }
    EXPECT_EQ(message, "Cannot write file " + (dir / "big.bin").string() + ": File too large");
    EXPECT_EQ(Contents(dir.Path()),
              (std::map<std::string, std::string>{{"small.txt", "fits"}, {"big.bin", "the old file"}}));
}

TEST(MultipartDecoder, AMissingFolderIsAnError)
{
    TempFolder dir;
    EXPECT_THROW(Extract(MultipartBody(kBoundary, {{"a", "x.txt", "x"}}), dir / "missing"), std::runtime_error);
}

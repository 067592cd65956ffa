#include "platform/http/DocumentRoot.h"

#include "platform/http/Request.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

using namespace qel::platform::http;
namespace fs = std::filesystem;

namespace {

// tmp/
//   secret.txt            outside the root
//   root/a.txt, root/sub/b.css, root/%2e%2e (a file with that literal name), root/pipe (FIFO)
//   root/out -> ..        root/outfile -> ../secret.txt   root/in -> sub   root/sibling -> ../root2
//   root/dangling -> ../later.txt (missing)   root/withindex/index.html   root/badindex/index.html -> ../../secret.txt
//   root2/x.txt           shares the root's name as a prefix
class HttpDocumentRoot : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A folder of its own per test: the resolver remembers the root it saw last.
        static int made = 0;
        FTmp = fs::temp_directory_path() /
               ("qel_http_root_" + std::to_string(::getpid()) + "_" + std::to_string(++made));
        fs::remove_all(FTmp);
        FRoot = FTmp / "root";
        fs::create_directories(FRoot / "sub");
        fs::create_directories(FRoot / "withindex");
        fs::create_directories(FRoot / "badindex");
        fs::create_directories(FTmp / "root2");
        Write(FTmp / "secret.txt");
        Write(FRoot / "a.txt");
        Write(FRoot / "sub" / "b.css");
        Write(FRoot / "%2e%2e");
        Write(FRoot / "withindex" / "index.html");
        Write(FTmp / "root2" / "x.txt");
        fs::create_directory_symlink("..", FRoot / "out");
        fs::create_symlink("../secret.txt", FRoot / "outfile");
        fs::create_directory_symlink("sub", FRoot / "in");
        fs::create_directory_symlink("../root2", FRoot / "sibling");
        fs::create_symlink("../later.txt", FRoot / "dangling");
        fs::create_symlink("../../secret.txt", FRoot / "badindex" / "index.html");
        ASSERT_EQ(::mkfifo((FRoot / "pipe").c_str(), 0600), 0);
    }
    void TearDown() override { fs::remove_all(FTmp); }

    static void Write(const fs::path& p) { std::ofstream(p) << p.filename().string(); }

    // The request target goes through the same decoding as a parsed request.
    DocumentResolution ResolveTarget(const std::string& target, DocumentRootOptions options = {})
    {
        std::string document, query, host;
        SplitTarget(target, document, query, host);
        return ResolveDocument(FRoot, document, options);
    }

    fs::path FTmp, FRoot;
};

const char* Name(DocumentVerdict v)
{
    return v == DocumentVerdict::Serve ? "Serve" : v == DocumentVerdict::NotFound ? "NotFound" : "Refused";
}

} // namespace

TEST_F(HttpDocumentRoot, TraversalTable)
{
    using V = DocumentVerdict;
    struct Case {
        const char* target;
        V verdict;
        const char* file; // relative to the root, with Serve
    } cases[] = {
        {"/a.txt", V::Serve, "a.txt"},
        {"/sub/b.css", V::Serve, "sub/b.css"},
        {"/sub%2Fb.css", V::Serve, "sub/b.css"},
        {"/in/b.css", V::Serve, "sub/b.css"},         // a link that stays inside
        {"/%252e%252e", V::Serve, "%2e%2e"},          // double encoding: a literal name after one decode
        {"/%252e%252e/secret.txt", V::NotFound, nullptr},
        {"/missing.txt", V::NotFound, nullptr},
        {"/", V::NotFound, nullptr},                  // a folder is not listed
        {"/sub", V::NotFound, nullptr},
        {"/sub/", V::NotFound, nullptr},
        {"/a.txt/", V::NotFound, nullptr},
        {"/dangling", V::NotFound, nullptr},
        {"/../secret.txt", V::Refused, nullptr},
        {"/..", V::Refused, nullptr},
        {"/sub/../a.txt", V::Refused, nullptr},       // any ".." segment, even one that stays inside
        {"/sub/../../secret.txt", V::Refused, nullptr},
        {"/%2e%2e/secret.txt", V::Refused, nullptr},
        {"/%2E%2E/secret.txt", V::Refused, nullptr},
        {"/%2e%2E/secret.txt", V::Refused, nullptr},
        {"/.%2e/secret.txt", V::Refused, nullptr},
        {"/..%2fsecret.txt", V::Refused, nullptr},
        {"/sub/%2e%2e/%2e%2e/secret.txt", V::Refused, nullptr},
        {"/./a.txt", V::Refused, nullptr},
        {"/..%5csecret.txt", V::Refused, nullptr},
        {"/sub\\..\\..\\secret.txt", V::Refused, nullptr},
        {"/a.txt%00.html", V::Refused, nullptr},
        {"//etc/passwd", V::Refused, nullptr},
        {"/out/secret.txt", V::Refused, nullptr},     // a link to the parent folder
        {"/out/root/a.txt", V::Serve, "a.txt"},       // ... that leads back inside
        {"/outfile", V::Refused, nullptr},            // a link to a file outside
        {"/sibling/x.txt", V::Refused, nullptr},      // "root2" is not inside "root"
        {"/pipe", V::Refused, nullptr},               // not a regular file
        {"http://h/../secret.txt", V::Refused, nullptr},
        {"http://h/a.txt", V::Serve, "a.txt"},
        {"*", V::Refused, nullptr},
    };
    const auto root = fs::canonical(FRoot);
    for (const auto& c : cases) {
        const auto r = ResolveTarget(c.target);
        EXPECT_EQ(Name(r.Verdict), Name(c.verdict)) << c.target;
        if (c.verdict == V::Serve)
            EXPECT_EQ(r.File, root / c.file) << c.target;
        else
            EXPECT_TRUE(r.File.empty()) << c.target;
    }
}

TEST_F(HttpDocumentRoot, IndexFileOnlyWhenAskedAndStillInside)
{
    DocumentRootOptions withIndex;
    withIndex.ServeIndexFile = true;
    EXPECT_EQ(ResolveTarget("/withindex/").Verdict, DocumentVerdict::NotFound);
    const auto served = ResolveTarget("/withindex/", withIndex);
    EXPECT_EQ(served.Verdict, DocumentVerdict::Serve);
    EXPECT_EQ(served.File, fs::canonical(FRoot / "withindex" / "index.html"));
    EXPECT_EQ(ResolveTarget("/withindex", withIndex).Verdict, DocumentVerdict::Serve);
    EXPECT_EQ(ResolveTarget("/sub/", withIndex).Verdict, DocumentVerdict::NotFound);
    EXPECT_EQ(ResolveTarget("/badindex/", withIndex).Verdict, DocumentVerdict::Refused);
}

TEST_F(HttpDocumentRoot, RootSpellings)
{
    EXPECT_EQ(ResolveDocument(FRoot.string() + "/", "/a.txt").Verdict, DocumentVerdict::Serve);
    EXPECT_EQ(ResolveDocument(FTmp / "root2" / ".." / "root", "/a.txt").Verdict, DocumentVerdict::Serve);
    EXPECT_EQ(ResolveDocument(FTmp / "nothing", "/a.txt").Verdict, DocumentVerdict::NotFound);
    EXPECT_EQ(ResolveDocument(FRoot / "a.txt", "/a.txt").Verdict, DocumentVerdict::NotFound);
    // A root reached through a link is resolved first; its own files are still inside.
    fs::create_directory_symlink(FRoot, FTmp / "rootlink");
    EXPECT_EQ(ResolveDocument(FTmp / "rootlink", "/sub/b.css").Verdict, DocumentVerdict::Serve);
    EXPECT_EQ(ResolveDocument(FTmp / "rootlink", "/outfile").Verdict, DocumentVerdict::Refused);
}

TEST_F(HttpDocumentRoot, ARootMadeAgainIsServedAtOnce)
{
    EXPECT_EQ(ResolveTarget("/a.txt").Verdict, DocumentVerdict::Serve);
    fs::remove_all(FRoot);
    fs::create_directories(FRoot);
    Write(FRoot / "c.txt");
    const auto served = ResolveTarget("/c.txt");
    ASSERT_EQ(served.Verdict, DocumentVerdict::Serve);
    ASSERT_TRUE(served.Opened);
    std::uint8_t text[16] = {};
    ASSERT_EQ(served.Opened->ReadAt(0, text), 5u);
    EXPECT_EQ(std::string(text, text + 5), "c.txt");
    EXPECT_EQ(ResolveTarget("/a.txt").Verdict, DocumentVerdict::NotFound);
}

namespace {

std::string ReadAll(qel::platform::core::Stream& stream)
{
    std::vector<std::uint8_t> bytes(stream.Size());
    bytes.resize(stream.ReadAt(0, bytes));
    return std::string(bytes.begin(), bytes.end());
}

void MakeQuiet(const fs::path& file)
{
    fs::last_write_time(file, fs::file_time_type::clock::now() - std::chrono::hours(1));
}

} // namespace

TEST_F(HttpDocumentRoot, AQuietSmallFileIsAnsweredFromMemoryWhileItStaysTheSame)
{
    const auto file = FRoot / "kept.txt";
    std::ofstream(file) << "first";
    const auto fresh = ResolveTarget("/kept.txt");
    ASSERT_EQ(fresh.Verdict, DocumentVerdict::Serve);
    EXPECT_NE(fresh.Opened, ResolveTarget("/kept.txt").Opened) << "a file written just now is read again";
    MakeQuiet(file);
    const auto kept = ResolveTarget("/kept.txt");
    ASSERT_EQ(kept.Verdict, DocumentVerdict::Serve);
    EXPECT_EQ(kept.File, fs::canonical(file));
    EXPECT_EQ(ReadAll(*kept.Opened), "first");
    EXPECT_EQ(kept.Opened, ResolveTarget("/kept.txt").Opened) << "the second answer comes from memory";
    // Rewritten in place with the same length, then made to look old again.
    std::ofstream(file) << "again";
    MakeQuiet(file);
    EXPECT_EQ(ReadAll(*ResolveTarget("/kept.txt").Opened), "again");
    // Gone, or replaced by a link to a file outside.
    fs::remove(file);
    EXPECT_EQ(ResolveTarget("/kept.txt").Verdict, DocumentVerdict::NotFound);
    fs::create_symlink("../secret.txt", file);
    EXPECT_EQ(ResolveTarget("/kept.txt").Verdict, DocumentVerdict::Refused);
}

TEST_F(HttpDocumentRoot, AFileReachedThroughALinkIsNeverAnsweredFromMemory)
{
    MakeQuiet(FRoot / "sub" / "b.css");
    ASSERT_EQ(ResolveTarget("/sub/b.css").Verdict, DocumentVerdict::Serve); // kept
    const auto viaLink = ResolveTarget("/in/b.css");
    ASSERT_EQ(viaLink.Verdict, DocumentVerdict::Serve);
    EXPECT_EQ(viaLink.File, fs::canonical(FRoot / "sub" / "b.css"));
    EXPECT_NE(viaLink.Opened, ResolveTarget("/in/b.css").Opened);
    EXPECT_EQ(ReadAll(*viaLink.Opened), "b.css");
}

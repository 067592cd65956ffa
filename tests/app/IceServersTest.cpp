/*
 * Checks how the ICE server list is read from a file and what replaces it when the file can't be
 * used. Each test asks LoadIceServers for one path and looks at two results: the lines of the list
 * and a warning. A missing file gives the default silently, while a broken one gives the same
 * default with a reason.
 */
#include "IceServersFile.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace {

namespace fs = std::filesystem;

class IceServersFile : public ::testing::Test {
protected:
    // The process id keeps test programs running at the same time out of each other's folders.
    // Folder must stay declared before File, which is built from it.
    fs::path Folder = fs::temp_directory_path() / ("ice-" + std::to_string(::getpid()));
    fs::path File = Folder / vantorel::kIceServersFileName;
    IceServersFile() { fs::create_directories(Folder); }
    ~IceServersFile() override { fs::remove_all(Folder); }
    // Binary mode keeps the line ends exactly as the case gives them. The temporary stream closes
    // at the end of the statement, so the text is in the file before it is loaded.
    void Write(const std::string& aText) { std::ofstream(File, std::ios::binary) << aText; }
};

TEST_F(IceServersFile, MissingFileGivesTheStunOnlyDefault)
{
    const auto loaded = vantorel::LoadIceServers(File);
    EXPECT_EQ(loaded.Lines, vantorel::DefaultIceServers());
    EXPECT_EQ(loaded.Warning, "");
    std::string all;
    for (const auto& line : loaded.Lines)
        all += line;
    EXPECT_NE(all.find("stun:"), std::string::npos);
    EXPECT_EQ(all.find("credential"), std::string::npos) << "no TURN credential is built in";
}

TEST_F(IceServersFile, ValidFilesAreTakenLineByLine)
{
    // Line ends are removed but leading blanks stay, and the final line end adds no empty line:
    // the first text gives four lines.
    const struct {
        std::string Text;
        std::vector<std::string> Lines;
    } cases[] = {
        {"[\r\n {\"urls\": \"stun:stun.example.org\"},\r\n {\"urls\": \"turn:turn.example.org\", "
         "\"username\": \"u\", \"credential\": \"c\"}\r\n]\r\n",
         {"[", " {\"urls\": \"stun:stun.example.org\"},",
          " {\"urls\": \"turn:turn.example.org\", \"username\": \"u\", \"credential\": \"c\"}", "]"}},
        {"[]", {"[]"}}, // no ICE servers at all: loopback-only tests
    };
    for (const auto& c : cases) {
        Write(c.Text);
        const auto loaded = vantorel::LoadIceServers(File);
        EXPECT_EQ(loaded.Lines, c.Lines) << c.Text;
        EXPECT_EQ(loaded.Warning, "");
    }
}

TEST_F(IceServersFile, BrokenFilesFallBackToTheDefaultAndSayWhy)
{
    // Entries are counted from one: in the third text the second object has "url" instead of
    // "urls", so the reason names entry 2.
    const struct {
        std::string Text, Reason;
    } cases[] = {
        {"", "not a JSON array"},
        {"{\"urls\": \"stun:x\"}", "not a JSON array"},
        {"[{\"urls\": \"stun:x\"}, {\"url\": \"stun:y\"}]", "entry 2 has no \"urls\""},
        {"[\"stun:x\"]", "entry 1 has no \"urls\""},
    };
    for (const auto& c : cases) {
        Write(c.Text);
        const auto loaded = vantorel::LoadIceServers(File);
        EXPECT_EQ(loaded.Lines, vantorel::DefaultIceServers()) << c.Text;
        EXPECT_NE(loaded.Warning.find(c.Reason), std::string::npos) << loaded.Warning;
    }
}

} // namespace

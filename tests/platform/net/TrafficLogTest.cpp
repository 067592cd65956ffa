/*
 * Checks what TrafficLog puts on disk: secrets redacted even when split over reads, unfinished
 * lines held back, rotation at a size bound, and no opening through a symbolic link. The fixture
 * gives each test a folder and a connected loopback pair. The tests pass bytes straight to
 * Received and Sent, with Conn only naming the connection, so no traffic crosses the socket.
 */
#include "platform/net/TrafficLog.h"
#include "platform/net/Socket.h"
#include "platform/net/TcpConnection.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/stat.h>

using namespace qel::platform::net;

namespace {

// A file that cannot be opened reads as an empty string, so a check that some text is absent also
// needs one that other text is present.
std::string ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// A view without a copy: the text has to live as long as the span is used.
std::span<const std::uint8_t> Bytes(std::string_view text)
{
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

struct TrafficLogFile : ::testing::Test {
    std::string Dir = std::filesystem::temp_directory_path() / ("trafficlog-" + std::to_string(::getpid()));
    std::string File = Dir + "/traffic.log";
    // The order of these members matters: Client connects to Listener's port, and Conn accepts
    // that connection. One thread can do both because the system completes the connection in the
    // backlog before Accept is called.
    Socket Listener = Socket::Listen({"127.0.0.1", 0, false}, 1);
    Socket Client = Socket::Connect(Listener.LocalEndpoint());
    TcpConnection Conn{Listener.Accept(), 0, nullptr};

    TrafficLogFile() { std::filesystem::create_directories(Dir); }
    ~TrafficLogFile() override { std::filesystem::remove_all(Dir); }
};

} // namespace

TEST_F(TrafficLogFile, SecretsSplitAcrossReadsAreRedactedAndTheFileIsPrivate)
{
    // Under this mask a file created with mode 0666 would end up as 0644, so the 0600 found below
    // must come from the log itself.
    const mode_t before = ::umask(022);
    {
        TrafficLog log(File);
        const std::string request = "GET /qel/auth/url/alice/topsecret HTTP/1.1\r\nAuthorization: Basic "
                                    "dXNlcjpwYXNz\r\nCookie: s=abc\r\n\r\n";
        // Every split point of the head into two reads.
        for (std::size_t cut = 1; cut < request.size(); ++cut) {
            log.Received(Conn, Bytes(std::string_view(request).substr(0, cut)));
            log.Received(Conn, Bytes(std::string_view(request).substr(cut)));
        }
        log.Sent(Conn, Bytes("Set-Cookie: IDHTTPSESSIONID=ses"));
        log.Sent(Conn, Bytes("sion\r\n"));
        log.Disconnected(Conn);
    }
    const std::string text = ReadFile(File);
    // "ses\n" would catch the first half of the split cookie written out as a line of its own.
    for (const char* secret : {"topsecret", "dXNlcjpwYXNz", "s=abc", "session", "ses\n"})
        EXPECT_EQ(text.find(secret), std::string::npos) << secret;
    // Shows that the request was logged at all: the user name stays and only the part after it is
    // replaced.
    EXPECT_NE(text.find("/qel/auth/url/alice/[redacted]"), std::string::npos);
    struct stat st {};
    ASSERT_EQ(::stat(File.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ::umask(before);
}

TEST_F(TrafficLogFile, HeldTextIsWrittenAtDisconnectAndBinaryIsNotHeld)
{
    {
        TrafficLog log(File);
        log.Received(Conn, Bytes("partial line"));
        const std::uint8_t frame[] = {0x81, 0x85, 1, 2, 3, 4, 'a'};
        log.Sent(Conn, frame);
        // Read while the log is still open, so the entry must already have reached the file.
        EXPECT_NE(ReadFile(File).find("Sent "), std::string::npos) << "a frame is written at once";
        EXPECT_EQ(ReadFile(File).find("partial line"), std::string::npos) << "the unfinished line waits";
        log.Disconnected(Conn);
    }
    EXPECT_NE(ReadFile(File).find("partial line"), std::string::npos);
}

TEST_F(TrafficLogFile, RotatesPastItsBound)
{
    {
        TrafficLog log(File);
        log.SetMaxBytes(1000);
        // At least 5000 bytes against a bound of 1000, so the log rotates more than once.
        for (int i = 0; i < 50; ++i)
            log.Status(Conn, std::string(100, 'x'));
    }
    ASSERT_TRUE(std::filesystem::exists(File + ".1"));
    // A file may pass 1000 by the line that crosses the bound: 100 characters plus what the log
    // puts before them, which fits in 1200.
    EXPECT_LE(std::filesystem::file_size(File), 1200u);
    EXPECT_LE(std::filesystem::file_size(File + ".1"), 1200u);
    // The log moves on only once the bound is reached, not before.
    EXPECT_GE(std::filesystem::file_size(File + ".1"), 1000u);
}

// A link at the log's name would send what peers write to any file its owner may write.
TEST_F(TrafficLogFile, ALinkAtItsNameIsRefusedNotFollowed)
{
    const std::string target = Dir + "/elsewhere";
    { std::ofstream(target) << "untouched"; }
    std::filesystem::create_symlink(target, File);
    try {
        TrafficLog log(File);
        // Does not leave the test, so the target file is still checked below.
        ADD_FAILURE() << "a log opened through a link";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "Cannot open the traffic log " + File +
                                             ": Too many levels of symbolic links (a symbolic link at its name is "
                                             "not followed)");
    }
    EXPECT_EQ(ReadFile(target), "untouched");
    std::filesystem::remove(File);
    // The log creates its file but not the folder for it.
    EXPECT_THROW(TrafficLog(Dir + "/missing/traffic.log"), std::runtime_error) << "a folder that is not there";
}

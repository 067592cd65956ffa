// Uploads through the server: curl and raw peers against a real listener on 127.0.0.1.
#include "qelWebSocket_Server.h"
#include "support/FileSizeLimit.h"
#include "support/LoopbackServer.h"
#include "support/MultipartBody.h"
#include "support/Shell.h"
#include "support/TempFolder.h"
#include "support/TestClient.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <iostream>
#include <thread>
#include <mutex>
#include <random>

using namespace std::chrono_literals;
using qel::test::NamesIn;
using qel::test::ShellOutput;
using qel::test::TempFolder;
using qel::test::TestClient;
using qel::test::WaitUntil;
namespace fs = std::filesystem;

namespace {

// A server that stores multipart uploads in files and answers what its handler found there.
struct UploadServer {
    TempFolder Dir;
    fs::path Saved = Dir / "uploads";
    qel::TqelWebSocketHTTPServer S;
    std::uint16_t Port = qel::test::ListenOnLoopback(S);
    std::mutex Lock;
    std::set<std::string> SeenByHandler;

    explicit UploadServer(std::int64_t maxSize = 0)
    {
        fs::create_directory(Saved);
        auto& upload = S.HTTPUploadFiles();
        upload.StreamType = qel::pstFileStream;
        upload.SaveDirectory = Saved.string();
        upload.MaxSize = maxSize;
        S.SetOnCommandGet([this](qel::TqelWSConnection*, const qel::platform::http::Request&,
                                 qel::platform::http::Response& resp) {
            std::lock_guard l(Lock);
            SeenByHandler = NamesIn(Saved);
            resp.SetText("stored");
        });
        S.SetActive(true);
    }
    ~UploadServer() { S.SetActive(false); }

    std::string Url() const { return "http://127.0.0.1:" + std::to_string(Port) + "/upload"; }
    // curl's status code and body for a form upload with these -F arguments.
    std::string Curl(const std::string& formArguments, const std::string& more = "") const
    {
        return ShellOutput("curl -s -H 'Expect:' -w ' %{http_code}' " + formArguments + " " + more + " '" + Url() +
                           "'");
    }
    bool SavedIsEmpty() const
    {
        return WaitUntil([&] { return NamesIn(Saved).empty(); }, 3000ms);
    }
};

std::string RandomBytes(std::size_t n, unsigned seed)
{
    std::mt19937 gen(seed);
    std::string s(n, '\0');
    for (auto& c : s)
        c = static_cast<char>(gen());
    return s;
}

std::string Sha256(const fs::path& file)
{
    return ShellOutput("sha256sum '" + file.string() + "' | cut -c1-64");
}

} // namespace

TEST(HttpUpload, CurlFormFilesAreStoredAsSentAndTheFieldIsNot)
{
    UploadServer server;
    TempFolder originals;
    qel::test::WriteFile(originals / "photo.jpg", RandomBytes(700 * 1024 + 3, 1));
    qel::test::WriteFile(originals / "notes.txt", "line one\r\n--not a delimiter\r\n");
    const std::string answer = server.Curl("-F 'photo=@" + (originals / "photo.jpg").string() + "' -F 'notes=@" +
                                           (originals / "notes.txt").string() + ";filename=my notes.txt' " +
                                           "-F 'comment=just a field'");
    EXPECT_EQ(answer, "stored 200");
    const std::set<std::string> expected{"photo.jpg", "my notes.txt"};
    EXPECT_EQ(NamesIn(server.Saved), expected) << "the stored body is gone, the field wrote nothing";
    EXPECT_EQ(Sha256(server.Saved / "photo.jpg"), Sha256(originals / "photo.jpg"));
    EXPECT_EQ(Sha256(server.Saved / "my notes.txt"), Sha256(originals / "notes.txt"));
    std::lock_guard l(server.Lock);
    EXPECT_EQ(server.SeenByHandler, expected) << "the files are in place when the application is asked";
}

TEST(HttpUpload, AnUploadOverTheBoundIsRefusedWith413AndLeavesNothing)
{
    UploadServer server(64 * 1024);
    TempFolder originals;
    qel::test::WriteFile(originals / "big.bin", RandomBytes(200 * 1024, 2));
    const std::string file = "-F 'f=@" + (originals / "big.bin").string() + "'";
    const std::string announced = server.Curl(file);
    EXPECT_TRUE(announced.starts_with("Request body too large (") && announced.ends_with(" bytes announced, limit 65536) 413"))
        << announced;
    EXPECT_TRUE(server.SavedIsEmpty());
    // Without a length the body is refused once it grows past the bound.
    EXPECT_EQ(server.Curl(file, "-H 'Transfer-Encoding: chunked'"), "Request body too large (limit 65536) 413");
    EXPECT_TRUE(server.SavedIsEmpty());
    qel::test::WriteFile(originals / "small.bin", RandomBytes(10 * 1024, 3));
    EXPECT_EQ(server.Curl("-F 'f=@" + (originals / "small.bin").string() + "'"), "stored 200");
    EXPECT_EQ(NamesIn(server.Saved), std::set<std::string>{"small.bin"});
}

TEST(HttpUpload, AWriteFailureAnswers500AndLeavesNothing)
{
    UploadServer server;
    qel::test::FileSizeLimit limit(64 * 1024);
    const std::string body =
        qel::test::MultipartBody("b0undary", {{"f", "big.bin", std::string(32 * 1024, 'x')},
                                              {"g", "more.bin", std::string(64 * 1024, 'y')}});
    TestClient c(server.Port, false);
    c.Send("POST /upload HTTP/1.1\r\nHost: x\r\nContent-Type: multipart/form-data; boundary=b0undary\r\n"
           "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
    const auto got = c.Read(3000ms);
    EXPECT_EQ(got.Data.rfind("HTTP/1.1 500", 0), 0u) << got.Data.substr(0, 200);
    EXPECT_NE(got.Data.find("Cannot write file " + server.Saved.string() + "/"), std::string::npos) << got.Data;
    EXPECT_NE(got.Data.find(".qel_ps: File too large"), std::string::npos) << got.Data;
    EXPECT_TRUE(server.SavedIsEmpty());
}

TEST(HttpUpload, APeerThatStallsOrLeavesMidBodyLeavesNothingAndSlowsNobody)
{
    UploadServer server;
    const std::string body = qel::test::MultipartBody("b0undary", {{"f", "half.bin", std::string(100000, 'h')}});
    const std::string head = "POST /upload HTTP/1.1\r\nHost: x\r\nContent-Type: multipart/form-data; boundary=b0undary\r\n"
                             "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
    auto stalled = std::make_unique<TestClient>(server.Port, false);
    stalled->Send(head + body.substr(0, body.size() / 2));
    ASSERT_TRUE(WaitUntil([&] { return NamesIn(server.Saved).size() == 1; })) << "the body is being stored";

    TempFolder originals;
    qel::test::WriteFile(originals / "other.txt", "another peer's upload");
    EXPECT_EQ(server.Curl("-F 'f=@" + (originals / "other.txt").string() + "'", "--max-time 5"), "stored 200");
    EXPECT_EQ(NamesIn(server.Saved).count("other.txt"), 1u);

    stalled.reset(); // leaves without the rest
    EXPECT_TRUE(WaitUntil([&] { return NamesIn(server.Saved) == std::set<std::string>{"other.txt"}; }, 3000ms))
        << "the half-stored body is removed";
}

namespace {

std::int64_t RssKiB()
{
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmRSS:", 0) == 0)
            return std::stoll(line.substr(6));
    return -1;
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true; // shadow memory and quarantines make RSS say nothing
#else
constexpr bool kSanitized = false;
#endif

} // namespace

TEST(HttpUpload, AGibibyteUploadKeepsTheServersMemoryFlat)
{
    const std::uint64_t size = kSanitized ? (64ull << 20) : (1ull << 30);
    UploadServer server(2ll << 30);
    TempFolder originals;
    const fs::path file = originals / "huge.bin";
    { std::ofstream(file).flush(); }
    fs::resize_file(file, size); // sparse: costs no disk to read from

    qel::test::WriteFile(originals / "warm.txt", "warm up");
    ASSERT_EQ(server.Curl("-F 'f=@" + (originals / "warm.txt").string() + "'"), "stored 200");
    const std::int64_t idle = RssKiB();
    std::atomic<bool> done{false};
    std::atomic<std::int64_t> peak{idle};
    std::thread sampler([&] {
        while (!done) {
            peak = std::max(peak.load(), RssKiB());
            std::this_thread::sleep_for(10ms);
        }
    });
    const std::string answer = server.Curl("-F 'f=@" + file.string() + "'", "--max-time 240");
    done = true;
    sampler.join();
    EXPECT_EQ(answer, "stored 200");
    EXPECT_EQ(fs::file_size(server.Saved / "huge.bin"), size);
    EXPECT_EQ(NamesIn(server.Saved), (std::set<std::string>{"warm.txt", "huge.bin"}));
    if (!kSanitized) {
        EXPECT_LT(peak - idle, 4 * 1024) << "idle " << idle << " KiB, peak " << peak << " KiB";
    }
    std::cout << "RSS idle " << idle << " KiB, peak during the upload " << peak << " KiB\n";
}

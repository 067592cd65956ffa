// WebSocket client load tool, loopback only. Does its own client opening handshake (random key,
// checks the 101 and Sec-WebSocket-Accept) and sends masked frames over non-blocking sockets,
// one epoll loop per thread.
//
//   --mode echo       N connections each keep one message of S bytes in flight for T seconds;
//                     reports round trips per second and round-trip latency percentiles.
//   --mode handshake  N workers repeat connect, opening handshake, close handshake for T seconds;
//                     reports completed cycles per second and cycle latency percentiles.
//   --mode idle       opens N connections and holds them for T seconds without sending; reports
//                     the server's resident memory (VmRSS of --server-pid) before the connections
//                     and at the end of the hold, per connection, its descriptors and CPU over the hold,
//                     and how many connections are still open at its end (all of them, or it fails).
//                     The hold starts after the warm-up, which lets the server settle the new
//                     connections. One run unless --runs says otherwise; later runs meet a server
//                     whose memory is already warm, so for memory figures start a fresh server per run.
//
// Connections open at most kOpeningWindow at a time, so a short listen backlog does not drop them.
// Each run is preceded by a warm-up; figures are medians over --runs runs. One result line goes
// to stdout (key=value pairs), one line per run to stderr. CPU figures are shares of one core
// over the measured span: this process, the server named by --server-pid, and everything else
// on the machine (others_cpu_pct; a figure taken beside busy neighbours is not worth keeping).
// The exit status is 1 when any error (refused connection, bad handshake, wrong echo, timeout)
// was seen. A server that ends the TCP connection after our close frame without sending its own
// is counted in unclean_closes.
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <iterator>
#include <latch>
#include <memory>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <string>
#include <string_view>
#include <sys/epoll.h>
#include "BenchSupport.h"

#include <sys/resource.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// ---- options ------------------------------------------------------------------------------

enum class Mode { Echo, Handshake, Idle };

// Values from the command line, with the defaults that hold when a flag is missing. ParseOptions
// checks and adjusts them once; after that they are read by all threads without a lock and must
// not change. Times are in seconds, size in bytes.
struct Options {
    std::string host = "127.0.0.1";
    int port = 0;
    int connections = 10;
    std::size_t size = 32;
    double seconds = 10;
    double warmup = 1;
    int runs = 3;
    // Records that --runs was given, so that idle mode can tell an explicit 3 from the default 3.
    bool runsGiven = false;
    int threads = 1;
    Mode mode = Mode::Echo;
    bool binary = false;
    bool tls = false;
    double timeout = 5;
    std::string path = "/";
    int serverPid = 0;
};

// Ends the process with status 2, which keeps a wrong command line apart from status 1, a
// measurement that saw errors.
[[noreturn]] void Usage(const char* argv0)
{
    std::fprintf(stderr,
                 "usage: %s --port P [--host 127.0.0.1] [--mode echo|handshake|idle] [--connections N]\n"
                 "          [--size BYTES] [--binary] [--seconds T] [--warmup T] [--runs R]\n"
                 "          [--threads K] [--tls] [--timeout T] [--path /] [--server-pid PID]\n",
                 argv0);
    std::exit(2);
}

Options ParseOptions(int argc, char** argv)
{
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string_view f = argv[i];
        // Fetches the argument of the current flag and advances i, so the loop goes on after it. A
        // flag at the very end without its argument leads to the usage text.
        auto value = [&]() -> const char* {
            if (i + 1 >= argc)
                Usage(argv[0]);
            return argv[++i];
        };
        if (f == "--host")
            o.host = value();
        else if (f == "--port")
            o.port = std::atoi(value());
        else if (f == "--connections")
            o.connections = std::atoi(value());
        else if (f == "--size")
            o.size = std::strtoull(value(), nullptr, 10);
        else if (f == "--seconds")
            o.seconds = std::atof(value());
        else if (f == "--warmup")
            o.warmup = std::atof(value());
        else if (f == "--runs") {
            o.runs = std::atoi(value());
            o.runsGiven = true;
        }
        else if (f == "--threads")
            o.threads = std::atoi(value());
        else if (f == "--timeout")
            o.timeout = std::atof(value());
        else if (f == "--path")
            o.path = value();
        else if (f == "--server-pid")
            o.serverPid = std::atoi(value());
        else if (f == "--binary")
            o.binary = true;
        else if (f == "--tls")
            o.tls = true;
        else if (f == "--mode") {
            const std::string_view m = value();
            if (m == "echo")
                o.mode = Mode::Echo;
            else if (m == "handshake")
                o.mode = Mode::Handshake;
            else if (m == "idle")
                o.mode = Mode::Idle;
            else
                Usage(argv[0]);
        } else
            Usage(argv[0]);
    }
    // Text that is no number becomes 0 through atoi and atof, so a bad port, count or duration is
    // caught by these range checks. The 1 GiB limit on size also keeps a payload's length within
    // an int.
    if (o.port <= 0 || o.port > 65535 || o.connections <= 0 || o.runs <= 0 || o.threads <= 0 ||
        o.seconds <= 0 || o.seconds > 600 || o.warmup < 0 || o.warmup > 60 || o.timeout <= 0 ||
        o.size > (std::size_t{1} << 30))
        Usage(argv[0]);
    // Leaves no thread without a connection: 4 connections with 8 threads run on 4 threads.
    o.threads = std::min(o.threads, o.connections);
    if (o.mode == Mode::Idle && !o.runsGiven)
        o.runs = 1;
    if (o.mode == Mode::Idle && o.serverPid <= 0) {
        std::fprintf(stderr, "ws_load: --mode idle measures a server: give its --server-pid\n");
        std::exit(2);
    }
    return o;
}

// ---- time and randomness ------------------------------------------------------------------

int64_t NowNs()
{
    // The monotonic clock does not jump when the wall clock is set, so deadlines and latencies
    // stay valid. All times in this tool are on this scale.
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

int64_t SecondsToNs(double s) { return static_cast<int64_t>(s * 1e9); }

double ProcessCpuSeconds()
{
    // Covers all threads of this process, user and system time together. Callers use the
    // difference between two readings.
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// utime + stime of another process in seconds, or a negative value when it cannot be read.
double OtherProcessCpuSeconds(int pid)
{
    if (pid <= 0)
        return -1;
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/stat", pid);
    FILE* f = std::fopen(path, "r");
    if (!f)
        return -1;
    char buf[1024];
    const std::size_t n = std::fread(buf, 1, sizeof buf - 1, f);
    std::fclose(f);
    // Ends the text for the string functions below; one byte of the buffer was kept free for it.
    buf[n] = 0;
    // Fields after the command name, which is in parentheses and may hold spaces.
    const char* p = std::strrchr(buf, ')');
    if (!p)
        return -1;
    unsigned long utime = 0, stime = 0;
    // state ppid pgrp session tty_nr tpgid flags minflt cminflt majflt cmajflt utime stime
    if (std::sscanf(p + 1, " %*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &utime, &stime) != 2)
        return -1;
    // The kernel gives both times in clock ticks. With 100 ticks per second, 250 ticks become 2.5
    // seconds.
    return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// VmRSS of another process in KiB, or a negative value when it cannot be read.
long ProcessRssKiB(int pid)
{
    if (pid <= 0)
        return -1;
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/status", pid);
    FILE* f = std::fopen(path, "r");
    if (!f)
        return -1;
    // Stays -1 when the file has no VmRSS line, so the caller sees "not readable" rather than 0.
    long kib = -1;
    char line[256];
    while (std::fgets(line, sizeof line, f))
        if (std::sscanf(line, "VmRSS: %ld kB", &kib) == 1)
            break;
    std::fclose(f);
    return kib;
}

// How many descriptors another process holds, or -1 when that cannot be read.
int ProcessDescriptorCount(int pid)
{
    if (pid <= 0)
        return -1;
    const std::string path = "/proc/" + std::to_string(pid) + "/fd";
    DIR* dir = opendir(path.c_str());
    if (!dir)
        return -1;
    int n = 0;
    // Each open descriptor is one entry named by its number. The entries "." and ".." are left
    // out.
    while (const dirent* entry = readdir(dir))
        n += entry->d_name[0] != '.' ? 1 : 0;
    closedir(dir);
    return n;
}

// CPU time all processes of the machine have spent busy, in seconds (summed over cores).
double MachineBusySeconds()
{
    FILE* f = std::fopen("/proc/stat", "r");
    if (!f)
        return -1;
    unsigned long long user = 0, nice = 0, system = 0, idle = 0, iowait = 0, irq = 0, softirq = 0, steal = 0;
    const int n = std::fscanf(f, "cpu %llu %llu %llu %llu %llu %llu %llu %llu", &user, &nice, &system, &idle,
                              &iowait, &irq, &softirq, &steal);
    std::fclose(f);
    // Seven fields are enough: the eighth, steal, then keeps its 0. Idle and iowait are read to
    // reach the later fields but are not added, because the cores did no work in them.
    if (n < 7)
        return -1;
    return static_cast<double>(user + nice + system + irq + softirq + steal) /
           static_cast<double>(sysconf(_SC_CLK_TCK));
}

// A xorshift generator: small, fast and without a lock, as each owner has its own. The state must
// not be 0, since shifts and XORs of 0 give 0 for ever. It supplies frame masks and payload bytes.
struct Rng {
    uint64_t s;
    uint32_t Next()
    {
        s ^= s << 13;
        s ^= s >> 7;
        s ^= s << 17;
        return static_cast<uint32_t>(s >> 16);
    }
};

uint64_t SeedFromOpenSsl()
{
    uint64_t v = 0;
    // Falls back to the clock when random bytes fail or come out as 0. Setting the lowest bit
    // makes sure the seed is not 0, as Rng needs.
    if (RAND_bytes(reinterpret_cast<unsigned char*>(&v), sizeof v) != 1 || v == 0)
        v = static_cast<uint64_t>(NowNs()) | 1;
    return v;
}

// ---- handshake helpers --------------------------------------------------------------------

std::string Base64(const unsigned char* data, int len)
{
    // Four characters for each started group of three bytes, plus one for the NUL that
    // EVP_EncodeBlock writes. A 16-byte key needs 4 * 6 + 1 = 25 bytes, and the resize below cuts
    // it to 24 characters.
    std::string out(static_cast<std::size_t>(4 * ((len + 2) / 3)) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, len);
    out.resize(static_cast<std::size_t>(n));
    return out;
}

// Computes the answer the server must send for a key: SHA-1 over the key text and the protocol's
// fixed GUID, then base64 of the 20 raw digest bytes, which is 28 characters. The key goes in as
// its base64 text, not decoded.
std::string AcceptFor(const std::string& key)
{
    const std::string joined = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    unsigned char digest[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(joined.data()), joined.size(), digest);
    return Base64(digest, SHA_DIGEST_LENGTH);
}

// Compares without regard to case, as header names and the upgrade tokens require. The cast to
// unsigned char is needed because tolower is undefined for negative values.
bool IEquals(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

std::string_view Trim(std::string_view s)
{
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t'))
        s.remove_suffix(1);
    return s;
}

// Looks for a token in a comma-separated header value. "keep-alive, Upgrade" is split into
// "keep-alive" and "Upgrade", and the second matches "upgrade". Whole items are compared, so
// "upgrade-x" does not match.
bool HasToken(std::string_view list, std::string_view token)
{
    while (!list.empty()) {
        const std::size_t comma = list.find(',');
        const std::string_view item = Trim(list.substr(0, comma));
        if (IEquals(item, token))
            return true;
        if (comma == std::string_view::npos)
            break;
        list.remove_prefix(comma + 1);
    }
    return false;
}

// Checks a complete response head (without the final blank line); empty on success.
std::string CheckResponse(std::string_view head, const std::string& expectedAccept)
{
    const std::size_t eol = head.find("\r\n");
    // When there is no line end, find gives npos and substr takes the whole head as the status
    // line.
    const std::string_view status = head.substr(0, eol);
    // The trailing space in the 13-character prefix keeps a code such as 1011 out. The second test
    // accepts a status line that ends right after the code.
    if (status.substr(0, 13) != "HTTP/1.1 101 " && status != "HTTP/1.1 101")
        return "status line '" + std::string(status.substr(0, 60)) + "'";
    bool upgrade = false, connection = false, accept = false;
    std::string_view rest = eol == std::string_view::npos ? std::string_view{} : head.substr(eol + 2);
    while (!rest.empty()) {
        const std::size_t e = rest.find("\r\n");
        const std::string_view line = rest.substr(0, e);
        // The last line has no CR LF because the caller cut off the blank line, so npos here means
        // that nothing is left.
        rest = e == std::string_view::npos ? std::string_view{} : rest.substr(e + 2);
        const std::size_t colon = line.find(':');
        if (colon == std::string_view::npos)
            continue;
        const std::string_view name = Trim(line.substr(0, colon));
        const std::string_view value = Trim(line.substr(colon + 1));
        if (IEquals(name, "Upgrade"))
            upgrade = IEquals(value, "websocket");
        else if (IEquals(name, "Connection"))
            connection = HasToken(value, "upgrade");
        else if (IEquals(name, "Sec-WebSocket-Accept")) {
            // The accept value is compared exactly, because base64 is case-sensitive.
            if (value != expectedAccept)
                return "Sec-WebSocket-Accept '" + std::string(value) + "', expected '" + expectedAccept + "'";
            accept = true;
        }
    }
    if (!upgrade)
        return "no 'Upgrade: websocket'";
    if (!connection)
        return "no 'Connection: Upgrade'";
    if (!accept)
        return "no Sec-WebSocket-Accept";
    return {};
}

// What made a TLS call fail, from SSL_get_error's verdict `e` on the call's result `r`.
std::string TlsFailure(int e, int r)
{
    if (e == SSL_ERROR_SSL) {
        char text[256];
        // Peeks at the newest entry and leaves the queue as it is; the callers clear it before
        // each TLS call, so the entry belongs to that call.
        ERR_error_string_n(ERR_peek_last_error(), text, sizeof text);
        return text;
    }
    if (e == SSL_ERROR_SYSCALL)
        return r == 0 || errno == 0 ? "the server ended the connection" : std::strerror(errno);
    if (e == SSL_ERROR_ZERO_RETURN)
        return "the server closed the TLS session";
    return "SSL_get_error " + std::to_string(e);
}

// ---- frames -------------------------------------------------------------------------------

constexpr uint8_t kText = 0x1, kBinary = 0x2, kContinuation = 0x0, kClose = 0x8, kPing = 0x9, kPong = 0xA;

// XORs the payload with the four key bytes, byte i with key byte i mod 4. The key is copied in
// memory order, the same order in which AppendFrame writes it to the frame, so the server undoes
// the mask with the bytes it reads.
void MaskInto(uint8_t* dst, const uint8_t* src, std::size_t n, uint32_t key)
{
    uint8_t k[4];
    std::memcpy(k, &key, 4);
    // Repeats the key twice in one 64-bit word, key byte i mod 4 at bit 8 * i. This matches the
    // bytes loaded below on a little-endian machine.
    uint64_t k8 = 0;
    for (int i = 0; i < 8; ++i)
        k8 |= uint64_t{k[i & 3]} << (8 * i);
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        uint64_t v;
        std::memcpy(&v, src + i, 8);
        v ^= k8;
        std::memcpy(dst + i, &v, 8);
    }
    // Handles the last 0 to 7 bytes. The word loop stops at a multiple of 8, so i & 3 still gives
    // the right key byte.
    for (; i < n; ++i)
        dst[i] = src[i] ^ k[i & 3];
}

// Appends one masked client frame (FIN set) to out.
void AppendFrame(std::vector<uint8_t>& out, uint8_t opcode, const uint8_t* payload, std::size_t n, uint32_t key)
{
    const std::size_t at = out.size();
    // The shortest length form for the payload: 125 bytes fit the 2-byte header, 126 to 65535 need
    // 4 bytes, and 65536 or more need 10. The 4-byte mask key comes on top.
    const std::size_t headLen = n < 126 ? 2 : n <= 0xFFFF ? 4 : 10;
    // This may move the buffer, so the payload must not lie inside out, and p is taken afterwards.
    out.resize(at + headLen + 4 + n);
    uint8_t* p = out.data() + at;
    p[0] = static_cast<uint8_t>(0x80 | opcode);
    if (n < 126) {
        p[1] = static_cast<uint8_t>(0x80 | n);
    } else if (n <= 0xFFFF) {
        // The mask bit with the marker 126, then the length with its high byte first: 1000 bytes
        // give 0x03 and 0xE8.
        p[1] = 0x80 | 126;
        p[2] = static_cast<uint8_t>(n >> 8);
        p[3] = static_cast<uint8_t>(n);
    } else {
        p[1] = 0x80 | 127;
        for (int i = 0; i < 8; ++i)
            p[2 + i] = static_cast<uint8_t>(static_cast<uint64_t>(n) >> (56 - 8 * i));
    }
    std::memcpy(p + headLen, &key, 4);
    MaskInto(p + headLen + 4, payload, n, key);
}

// ---- connections --------------------------------------------------------------------------

enum class State { Idle, Connecting, Tls, Handshake, Open, Closing };

// All state of one client connection. The object outlives its sockets: handshake mode uses it
// again for cycle after cycle, with Drop releasing the socket and Reset clearing the protocol
// state. It is touched by its worker's thread, and epoll holds its address, so it must not move.
struct Conn {
    int fd = -1;
    SSL* ssl = nullptr;
    State st = State::Idle;
    // The epoll event mask last set for fd, kept so that UpdateInterest can skip the system call
    // when nothing changed.
    uint32_t registered = 0;
    // Set when a TLS call, even a read, cannot go on until the socket is writable; it makes
    // UpdateInterest ask for EPOLLOUT.
    bool tlsWantsWrite = false;

    // The key sent, the accept value expected for it, and the response head collected so far.
    std::string key, accept, head;

    // Bytes waiting to be sent; those before outOff are already gone. Flush empties both once
    // everything is written.
    std::vector<uint8_t> out;
    std::size_t outOff = 0;

    // Incoming frame parser: header bytes, then the payload streamed through.
    uint8_t hdr[14];
    int hdrLen = 0;
    bool inPayload = false;
    // Payload bytes of the current frame that are still to come.
    uint64_t remaining = 0;
    uint8_t op = 0;
    bool fin = false;
    // True from the first data frame of a message to the end of its final frame, across control
    // frames in between.
    bool inMessage = false;
    uint8_t msgOp = 0;
    uint64_t msgGot = 0;
    // Turns false at the first byte that differs from the payload; OnMessage looks at it when the
    // message is complete.
    bool msgOk = true;
    std::string control;

    int64_t opStart = 0;   // start of the current round trip or cycle
    int64_t deadline = 0;  // the current wait fails after this
    bool inFlight = false; // an echo is outstanding
    bool closeSent = false;
    bool closeReceived = false;
};

// Filled by main before the first worker starts and then read by all workers through a const
// reference, so it needs no lock. It must outlive them.
struct Shared {
    Options opt;
    sockaddr_in addr{};
    SSL_CTX* ctx = nullptr;
    std::vector<uint8_t> payload;
    std::string request; // request head up to the key header
};

// The tally of one worker. Its own thread writes it, and OneRun reads it after joining that
// thread.
struct RunResult {
    uint64_t completed = 0;
    uint64_t errors = 0;
    uint64_t uncleanCloses = 0;
    int open = 0;       // opened before the clock started (echo and idle modes)
    int openAtEnd = 0;  // still open when the closing began
    std::vector<uint32_t> latencies; // ns, clamped
};

// Drives a share of the connections from one thread with its own epoll set. Setup opens them, then
// Run sends and waits until the time is over. Poll hands each event to OnEvent, which flushes
// output and reads input; the bytes go through Consume, Frames and EndFrame to OnMessage. Any step
// can end in Fail, which drops the connection, so callers must look at the returned bool or at fd
// before they touch it again.
class Worker {
public:
    Worker(const Shared& sh, int conns) : sh_(sh), conns_(static_cast<std::size_t>(conns)), scratch_(256 * 1024)
    {
        rng_.s = SeedFromOpenSsl();
        ep_ = epoll_create1(EPOLL_CLOEXEC);
        for (auto& c : conns_)
            c = std::make_unique<Conn>();
        // Room for 65536 samples up front, so the first part of a run does not pay for growing the
        // vector.
        result_.latencies.reserve(1 << 16);
    }
    ~Worker()
    {
        for (auto& c : conns_)
            Drop(*c);
        if (ep_ >= 0)
            close(ep_);
    }

    // Echo and idle modes: connects and opens every connection before the clock starts, at most
    // kOpeningWindow at a time, each within --timeout and all within a span that grows with N.
    void Setup()
    {
        // In handshake mode opening is the thing measured, so Run does it inside the timed span.
        if (sh_.opt.mode == Mode::Handshake)
            return;
        const int64_t until =
            NowNs() + SecondsToNs(std::max(10.0, sh_.opt.timeout) + 0.005 * static_cast<double>(conns_.size()));
        std::size_t started = 0;
        int64_t nextScan = NowNs() + 100'000'000;
        for (;;) {
            // Openings that ended, well or badly. The difference to started is what is still under
            // way: with 300 started and 100 settled, 200 are pending and up to 56 more may start.
            const std::size_t settled = opened_ + failedOpenings_;
            while (started < conns_.size() && started - settled < kOpeningWindow)
                StartConnect(*conns_[started++]);
            const int64_t now = NowNs();
            if (settled >= conns_.size() || now >= until)
                break;
            if (now >= nextScan) {
                FailOpeningsPast(started, now);
                nextScan = now + 100'000'000;
            }
            // A short wait, so freed places in the window and the time limits are looked at again
            // soon.
            Poll(10);
        }
        // With the largest possible time every deadline has passed, so whatever is still opening
        // fails now.
        FailOpeningsPast(started, INT64_MAX);
        // Connections that the window never let start are errors too, one each.
        for (std::size_t i = started; i < conns_.size(); ++i)
            Fail(*conns_[i], "not opened in time");
        for (auto& c : conns_)
            if (c->st == State::Open)
                ++result_.open;
    }

    // Keeps the load going until windowEnd and then closes in order. Traffic starts at once, but
    // results count only from windowStart, so the time before it is the warm-up. Draining begins
    // at closeAt, and hardEnd bounds the wait for servers that do not answer the close.
    void Run(int64_t windowStart, int64_t windowEnd)
    {
        windowStart_ = windowStart;
        windowEnd_ = windowEnd;
        const bool idle = sh_.opt.mode == Mode::Idle;
        if (sh_.opt.mode == Mode::Echo) {
            for (auto& c : conns_)
                if (c->st == State::Open)
                    SendMessage(*c);
        } else if (sh_.opt.mode == Mode::Handshake) {
            for (auto& c : conns_)
                StartConnect(*c);
        }
        bool draining = false;
        // Held connections close a little after the hold, once their server's memory is read.
        const int64_t closeAt = windowEnd + (idle ? 200'000'000 : 0);
        // Three seconds for closing, plus half a millisecond per connection in idle mode: 10000
        // held connections get 8 seconds.
        const int64_t hardEnd = closeAt + SecondsToNs(3 + (idle ? 0.0005 * static_cast<double>(conns_.size()) : 0));
        int64_t nextScan = NowNs() + 100'000'000;
        for (;;) {
            const int64_t now = NowNs();
            if (!draining && now >= closeAt) {
                draining = true;
                for (auto& c : conns_) {
                    result_.openAtEnd += c->st == State::Open ? 1 : 0;
                    // A connection with an echo in flight is left alone here; OnMessage sends its
                    // close frame when the echo arrives.
                    if (c->st == State::Open && !c->inFlight)
                        SendClose(*c);
                }
            }
            if (draining) {
                bool busy = false;
                for (auto& c : conns_)
                    busy |= c->st != State::Idle;
                if (!busy || now >= hardEnd)
                    break;
            }
            if (now >= nextScan) {
                // An open connection waits for nothing unless an echo is in flight.
                for (auto& c : conns_)
                    if (c->st != State::Idle && !(c->st == State::Open && !c->inFlight) && now > c->deadline)
                        Fail(*c, "timed out");
                // Deadlines are checked every 100 ms, not on each pass, so a timeout can be
                // noticed a little late but large connection counts stay cheap.
                nextScan = now + 100'000'000;
            }
            const int64_t boundary = draining ? hardEnd : now < windowEnd ? windowEnd : closeAt;
            // Adds 1 after rounding down, so 0.4 ms to go becomes a 1 ms wait and not a busy loop
            // of zero waits. The cap of 50 ms keeps the deadline scan running.
            const int waitMs = static_cast<int>(std::clamp<int64_t>((boundary - now) / 1'000'000 + 1, 0, 50));
            Poll(waitMs);
            // Cycles that ended in this batch start again on fresh sockets.
            std::vector<Conn*> again;
            // Takes the list away first, because StartConnect can fail and append to restart_,
            // which would upset a loop over that vector.
            again.swap(restart_);
            for (Conn* c : again)
                StartConnect(*c);
        }
        // Whatever is still open after the drain span is dropped without counting an error.
        for (auto& c : conns_)
            Drop(*c);
    }

    RunResult& Result() { return result_; }

private:
    static constexpr std::size_t kOpeningWindow = 256;

    // Fails every connection among the first `count` that is still opening past its deadline.
    void FailOpeningsPast(std::size_t count, int64_t now)
    {
        for (std::size_t i = 0; i < count; ++i) {
            Conn& c = *conns_[i];
            // Skips connections that are already open or dropped, so each failed opening is
            // counted once.
            if (c.st != State::Idle && c.st != State::Open && now > c.deadline)
                Fail(c, "opening timed out");
        }
    }

    void Poll(int timeoutMs)
    {
        epoll_event evs[256];
        const int n = epoll_wait(ep_, evs, 256, timeoutMs);
        // Each event carries the Conn address given at registration. If epoll_wait fails, for
        // instance by a signal, n is -1 and the loop does nothing.
        for (int i = 0; i < n; ++i)
            OnEvent(*static_cast<Conn*>(evs[i].data.ptr), evs[i].events);
    }

    void Note(const char* what)
    {
        // Prints at most five messages per worker, so a dead server does not flood stderr. Errors
        // beyond that are still counted.
        if (notes_ < 5) {
            ++notes_;
            std::fprintf(stderr, "ws_load: %s\n", what);
        }
    }

    // Begins a new connection attempt on a Conn that holds no socket. opStart marks the start of a
    // handshake cycle, so its latency covers connect, TLS, the upgrade and the close. One deadline
    // spans the opening phases up to the open state.
    void StartConnect(Conn& c)
    {
        Reset(c);
        c.opStart = NowNs();
        c.deadline = c.opStart + SecondsToNs(sh_.opt.timeout);
        c.fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (c.fd < 0) {
            Fail(c, "socket() failed");
            return;
        }
        const int one = 1;
        setsockopt(c.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        c.st = State::Connecting;
        const int r = connect(c.fd, reinterpret_cast<const sockaddr*>(&sh_.addr), sizeof sh_.addr);
        // EINPROGRESS is the normal answer of a non-blocking connect; the outcome arrives later as
        // an event.
        if (r != 0 && errno != EINPROGRESS) {
            Fail(c, std::strerror(errno));
            return;
        }
        epoll_event ev{};
        // A socket becomes writable when the connect attempt has ended, whether it succeeded or
        // not.
        ev.events = EPOLLOUT;
        ev.data.ptr = &c;
        epoll_ctl(ep_, EPOLL_CTL_ADD, c.fd, &ev);
        c.registered = EPOLLOUT;
    }

    // Clears protocol state but does not release fd or ssl, so the connection must have gone
    // through Drop first. Buffers keep their memory for the next cycle.
    void Reset(Conn& c)
    {
        c.st = State::Idle;
        c.tlsWantsWrite = false;
        c.head.clear();
        c.out.clear();
        c.outOff = 0;
        c.hdrLen = 0;
        c.inPayload = false;
        c.inMessage = false;
        c.msgGot = 0;
        c.msgOk = true;
        c.control.clear();
        c.inFlight = false;
        c.closeSent = false;
        c.closeReceived = false;
    }

    // Releases the socket without a word to the server. It can be called twice, since it resets
    // each handle. Closing the descriptor also takes it out of the epoll set.
    void Drop(Conn& c)
    {
        if (c.ssl) {
            SSL_free(c.ssl);
            c.ssl = nullptr;
        }
        if (c.fd >= 0) {
            close(c.fd);
            c.fd = -1;
        }
        c.st = State::Idle;
        c.registered = 0;
    }

    // Counts one error and drops the connection. In handshake mode it is queued for another try
    // while time is left. The restart must wait until the event batch is over, as the callers up
    // the stack still use this object.
    void Fail(Conn& c, const char* why)
    {
        ++result_.errors;
        // Must look at the state before Drop sets it to Idle. This count lets Setup free a place
        // in the opening window.
        failedOpenings_ += c.st == State::Connecting || c.st == State::Tls || c.st == State::Handshake ? 1 : 0;
        Note(why);
        Drop(c);
        if (sh_.opt.mode == Mode::Handshake && NowNs() < windowEnd_)
            restart_.push_back(&c);
    }

    void UpdateInterest(Conn& c)
    {
        // The connection may have been dropped just before the caller got here.
        if (c.fd < 0)
            return;
        uint32_t want = EPOLLIN;
        if (c.st == State::Connecting)
            want = EPOLLOUT;
        else if (c.outOff < c.out.size() || c.tlsWantsWrite)
            want |= EPOLLOUT;
        if (want != c.registered) {
            epoll_event ev{};
            ev.events = want;
            ev.data.ptr = &c;
            epoll_ctl(ep_, EPOLL_CTL_MOD, c.fd, &ev);
            c.registered = want;
        }
    }

    // Moves a connection on by its state. Connecting and Tls have their own steps; the later
    // states share one path, first writing what is queued, then reading.
    void OnEvent(Conn& c, uint32_t events)
    {
        if (c.fd < 0)
            return;
        switch (c.st) {
        case State::Idle:
            return;
        case State::Connecting: {
            int err = 0;
            socklen_t len = sizeof err;
            // SO_ERROR tells how the non-blocking connect ended: 0 means connected, another value
            // is the reason, such as ECONNREFUSED.
            getsockopt(c.fd, SOL_SOCKET, SO_ERROR, &err, &len);
            if (err != 0) {
                Fail(c, std::strerror(err));
                return;
            }
            if (!(events & EPOLLOUT))
                return;
            if (sh_.opt.tls) {
                c.ssl = SSL_new(sh_.ctx);
                SSL_set_fd(c.ssl, c.fd);
                SSL_set_connect_state(c.ssl);
                c.st = State::Tls;
                DoTls(c);
            } else {
                BeginHandshake(c);
            }
            return;
        }
        case State::Tls:
            DoTls(c);
            return;
        default:
            break;
        }
        // With TLS both directions are tried on any event, because a write may have waited for
        // incoming data and a read for room to send.
        if (c.ssl || (events & EPOLLOUT)) {
            if (!Flush(c))
                return;
        }
        if (c.ssl || (events & (EPOLLIN | EPOLLHUP | EPOLLERR)))
            ReadAll(c);
        if (c.fd >= 0)
            UpdateInterest(c);
    }

    // Advances the TLS handshake one step. It is called again for each event until SSL_connect
    // reports 1, and then the WebSocket request follows.
    void DoTls(Conn& c)
    {
        // SSL_get_error also looks at this thread's error queue, so an entry left by another
        // connection would be taken for this one's failure.
        ERR_clear_error();
        const int r = SSL_connect(c.ssl);
        if (r == 1) {
            BeginHandshake(c);
            return;
        }
        const int e = SSL_get_error(c.ssl, r);
        if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
            c.tlsWantsWrite = e == SSL_ERROR_WANT_WRITE;
            UpdateInterest(c);
            return;
        }
        Fail(c, ("TLS handshake failed: " + TlsFailure(e, r)).c_str());
    }

    void BeginHandshake(Conn& c)
    {
        unsigned char raw[16];
        RAND_bytes(raw, sizeof raw);
        // A new random key for each connection, with the answer worked out now so that
        // CheckResponse can compare it later.
        c.key = Base64(raw, sizeof raw);
        c.accept = AcceptFor(c.key);
        c.st = State::Handshake;
        c.tlsWantsWrite = false;
        // The shared request ends at the key header's value, so the key and the blank line
        // complete it.
        const std::string req = sh_.request + c.key + "\r\n\r\n";
        c.out.assign(req.begin(), req.end());
        c.outOff = 0;
        if (Flush(c))
            UpdateInterest(c);
    }

    // Writes what is queued; false when the connection failed.
    bool Flush(Conn& c)
    {
        c.tlsWantsWrite = false;
        while (c.outOff < c.out.size()) {
            const std::size_t n = c.out.size() - c.outOff;
            const uint8_t* p = c.out.data() + c.outOff;
            if (c.ssl) {
                ERR_clear_error();
                // SSL_write takes an int length, so one call gets at most 1 GiB; the loop sends
                // any rest.
                const int w = SSL_write(c.ssl, p, static_cast<int>(std::min<std::size_t>(n, 1 << 30)));
                if (w <= 0) {
                    const int e = SSL_get_error(c.ssl, w);
                    if (e == SSL_ERROR_WANT_WRITE) {
                        c.tlsWantsWrite = true;
                        break;
                    }
                    // The write needs incoming data first. EPOLLIN is watched anyway, and OnEvent
                    // calls Flush again when it fires.
                    if (e == SSL_ERROR_WANT_READ)
                        break;
                    Fail(c, "TLS write failed");
                    return false;
                }
                c.outOff += static_cast<std::size_t>(w);
            } else {
                // MSG_NOSIGNAL turns a write to a closed connection into an error code instead of
                // SIGPIPE.
                const ssize_t w = send(c.fd, p, n, MSG_NOSIGNAL);
                if (w < 0) {
                    if (errno == EAGAIN || errno == EWOULDBLOCK)
                        break;
                    if (errno == EINTR)
                        continue;
                    Fail(c, "send failed");
                    return false;
                }
                c.outOff += static_cast<std::size_t>(w);
            }
        }
        if (c.outOff == c.out.size()) {
            c.out.clear();
            c.outOff = 0;
        }
        // True also covers the case where the socket is full and bytes remain, so callers follow
        // up with UpdateInterest to wait for EPOLLOUT.
        return true;
    }

    // Reads until the socket has nothing more, passing each piece to Consume. The scratch buffer
    // is shared by the worker's connections, so no piece may be kept by pointer after Consume
    // returns.
    void ReadAll(Conn& c)
    {
        for (;;) {
            ssize_t n;
            if (c.ssl) {
                ERR_clear_error();
                const int r = SSL_read(c.ssl, scratch_.data(), static_cast<int>(scratch_.size()));
                if (r <= 0) {
                    const int e = SSL_get_error(c.ssl, r);
                    if (e == SSL_ERROR_WANT_READ)
                        return;
                    if (e == SSL_ERROR_WANT_WRITE) {
                        c.tlsWantsWrite = true;
                        return;
                    }
                    // Maps the TLS outcome to the recv convention: a closed session, or a
                    // socket-level end with an empty error queue, becomes 0, and the rest becomes
                    // -1.
                    n = (e == SSL_ERROR_ZERO_RETURN || (e == SSL_ERROR_SYSCALL && ERR_peek_error() == 0)) ? 0 : -1;
                } else {
                    n = r;
                }
            } else {
                n = recv(c.fd, scratch_.data(), scratch_.size(), 0);
                if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
                    return;
                if (n < 0 && errno == EINTR)
                    continue;
            }
            if (n == 0) {
                OnEof(c);
                return;
            }
            if (n < 0) {
                // A reset after our close frame still ends the cycle.
                if (c.st == State::Closing)
                    OnEof(c);
                else
                    Fail(c, "read failed");
                return;
            }
            if (!Consume(c, scratch_.data(), static_cast<std::size_t>(n)))
                return;
            // A partly filled buffer means the socket is drained (TLS may still hold records).
            if (!c.ssl && static_cast<std::size_t>(n) < scratch_.size())
                return;
        }
    }

    // After our close frame, the end of the stream completes the cycle; without the server's
    // close frame it is counted as an unclean close rather than an error.
    void OnEof(Conn& c)
    {
        if (c.st != State::Closing) {
            Fail(c, "connection closed by the server");
            return;
        }
        if (!c.closeReceived)
            ++result_.uncleanCloses;
        // Reached with and without the server's close frame, so an unclean close still counts as a
        // completed cycle.
        Finish(c);
    }

    // Feeds received bytes; false when the connection went away.
    bool Consume(Conn& c, const uint8_t* data, std::size_t n)
    {
        // In the handshake state bytes are collected until the blank line that ends the response
        // head; what follows it already belongs to frames.
        if (c.st == State::Handshake) {
            const std::size_t before = c.head.size();
            c.head.append(reinterpret_cast<const char*>(data), n);
            // The four-byte terminator may be split between reads, so the search starts three
            // bytes before the new data. With 100 bytes already there it begins at 97.
            const std::size_t end = c.head.find("\r\n\r\n", before >= 3 ? before - 3 : 0);
            if (end == std::string::npos) {
                if (c.head.size() > 16384) {
                    Fail(c, "response head too long");
                    return false;
                }
                return true;
            }
            const std::string problem = CheckResponse(std::string_view(c.head).substr(0, end), c.accept);
            if (!problem.empty()) {
                Fail(c, ("bad handshake response: " + problem).c_str());
                return false;
            }
            // How much of this read belonged to the head. With 100 bytes there before and the
            // terminator at 98, the head ends at 102, so 2 bytes are used and the rest goes to
            // Frames.
            const std::size_t used = end + 4 - before;
            c.head.clear();
            OnOpen(c);
            // OnOpen may send at once and fail, which drops the connection.
            if (c.fd < 0)
                return false;
            data += used;
            n -= used;
        }
        return Frames(c, data, n);
    }

    // Cuts the byte stream into frames, wherever the reads happen to split it. Header bytes gather
    // in hdr; payload is checked as it passes and is not stored, so large echoes need no extra
    // buffer.
    bool Frames(Conn& c, const uint8_t* data, std::size_t n)
    {
        while (n > 0) {
            if (!c.inPayload) {
                // Header: 2 bytes, then the extended length and mask key if any.
                const std::size_t take = std::min(n, HeaderLength(c) - static_cast<std::size_t>(c.hdrLen));
                std::memcpy(c.hdr + c.hdrLen, data, take);
                c.hdrLen += static_cast<int>(take);
                data += take;
                n -= take;
                // After the second byte the full header length is known and may have grown, so the
                // loop goes round again for the missing bytes.
                if (static_cast<std::size_t>(c.hdrLen) < HeaderLength(c))
                    continue;
                if (!StartFrame(c))
                    return false;
                // A frame without payload gets no further bytes, so it must be ended here.
                if (c.remaining == 0 && !EndFrame(c))
                    return false;
                continue;
            }
            const std::size_t take = static_cast<std::size_t>(std::min<uint64_t>(n, c.remaining));
            if (c.op >= 0x8) {
                c.control.append(reinterpret_cast<const char*>(data), take);
            } else {
                const std::size_t size = sh_.payload.size();
                // The length test comes first and keeps memcmp from reading past the payload when
                // the echo is too long.
                if (c.msgGot + take > size ||
                    std::memcmp(sh_.payload.data() + c.msgGot, data, take) != 0)
                    c.msgOk = false;
                c.msgGot += take;
            }
            c.remaining -= take;
            data += take;
            n -= take;
            if (c.remaining == 0 && !EndFrame(c))
                return false;
        }
        return true;
    }

    // The header length as far as it is known: 2 until the second byte is in.
    static std::size_t HeaderLength(const Conn& c)
    {
        if (c.hdrLen < 2)
            return 2;
        const uint8_t l = c.hdr[1] & 0x7F;
        // Two bytes, plus 2 or 8 for the extended length, plus 4 for a mask key. The largest sum
        // is 14, the size of hdr.
        return std::size_t{2} + (l == 126 ? 2 : l == 127 ? 8 : 0) + ((c.hdr[1] & 0x80) ? 4 : 0);
    }

    // Checks a complete header and sets up the payload state. A server must not mask, reserved
    // bits must be clear as no extension was offered, and control frames must be whole and at most
    // 125 bytes long.
    bool StartFrame(Conn& c)
    {
        const uint8_t b0 = c.hdr[0], b1 = c.hdr[1];
        if (b1 & 0x80) {
            Fail(c, "server frame is masked");
            return false;
        }
        if (b0 & 0x70) {
            Fail(c, "reserved bits set in a server frame");
            return false;
        }
        uint64_t len = b1 & 0x7F;
        if (len == 126)
            len = (uint64_t{c.hdr[2]} << 8) | c.hdr[3];
        else if (len == 127) {
            len = 0;
            // Builds the 64-bit length with the high byte first.
            for (int i = 0; i < 8; ++i)
                len = (len << 8) | c.hdr[2 + i];
        }
        c.op = b0 & 0x0F;
        c.fin = (b0 & 0x80) != 0;
        c.remaining = len;
        c.inPayload = true;
        c.hdrLen = 0;
        if (c.op >= 0x8) {
            if (len > 125 || !c.fin) {
                Fail(c, "bad control frame");
                return false;
            }
            // Control data has its own buffer, so a ping between two fragments leaves the message
            // state untouched.
            c.control.clear();
        } else if (c.op == kContinuation) {
            if (!c.inMessage) {
                Fail(c, "continuation without a message");
                return false;
            }
        } else if (c.op == kText || c.op == kBinary) {
            if (c.inMessage) {
                Fail(c, "new message inside a fragmented one");
                return false;
            }
            c.inMessage = true;
            c.msgOp = c.op;
            c.msgGot = 0;
            // A continuation frame skips these resets, so the comparison carries on where the
            // previous fragment stopped.
            c.msgOk = true;
        } else {
            Fail(c, "unknown opcode");
            return false;
        }
        return true;
    }

    bool EndFrame(Conn& c)
    {
        c.inPayload = false;
        if (c.op == kPing) {
            // A pong must carry the same data as the ping.
            AppendFrame(c.out, kPong, reinterpret_cast<const uint8_t*>(c.control.data()), c.control.size(), rng_.Next());
            return Flush(c);
        }
        if (c.op == kPong)
            return true;
        if (c.op == kClose) {
            c.closeReceived = true;
            // A close frame is expected only as the answer to ours. After that the connection
            // waits for the end of the stream, which OnEof handles.
            if (c.st != State::Closing) {
                Fail(c, "the server closed the connection");
                return false;
            }
            return true;
        }
        // More fragments follow, so the message is not complete yet.
        if (!c.fin)
            return true;
        c.inMessage = false;
        return OnMessage(c);
    }

    void OnOpen(Conn& c)
    {
        // Set before SendClose, which moves the state on to Closing. Handshake mode closes at
        // once, as it measures opening and closing without messages.
        c.st = State::Open;
        ++opened_;
        if (sh_.opt.mode == Mode::Handshake)
            SendClose(c);
    }

    bool OnMessage(Conn& c)
    {
        const uint8_t expected = sh_.opt.binary ? kBinary : kText;
        // The echo must have been asked for and must match in type, length and content; a short
        // echo is caught by msgGot.
        if (!c.inFlight || c.msgOp != expected || c.msgGot != sh_.payload.size() || !c.msgOk) {
            Fail(c, "echo does not match what was sent");
            return false;
        }
        const int64_t now = NowNs();
        c.inFlight = false;
        // Counts by the time of arrival, so a round trip begun in the warm-up counts if it ends
        // inside the window. The end itself is excluded.
        if (now >= windowStart_ && now < windowEnd_) {
            ++result_.completed;
            // Stored as 32-bit nanoseconds, so anything above about 4.29 seconds is recorded as
            // that limit.
            result_.latencies.push_back(static_cast<uint32_t>(std::min<int64_t>(now - c.opStart, UINT32_MAX)));
        }
        if (now >= windowEnd_)
            SendClose(c);
        else
            SendMessage(c);
        // Either send above may have failed and dropped the connection.
        return c.fd >= 0;
    }

    void SendMessage(Conn& c)
    {
        // The clock starts before the frame is built, so masking and queuing are part of the round
        // trip.
        c.opStart = NowNs();
        c.deadline = c.opStart + SecondsToNs(sh_.opt.timeout);
        c.inFlight = true;
        AppendFrame(c.out, sh_.opt.binary ? kBinary : kText, sh_.payload.data(), sh_.payload.size(), rng_.Next());
        if (Flush(c))
            UpdateInterest(c);
    }

    void SendClose(Conn& c)
    {
        const uint8_t code[2] = {0x03, 0xE8}; // 1000
        // From here on the end of the stream is the expected outcome and no longer an error.
        c.st = State::Closing;
        c.closeSent = true;
        // A new time limit for the server's answer, separate from the one for opening.
        c.deadline = NowNs() + SecondsToNs(sh_.opt.timeout);
        AppendFrame(c.out, kClose, code, sizeof code, rng_.Next());
        if (Flush(c))
            UpdateInterest(c);
    }

    // The server answered the close and ended the TCP connection.
    void Finish(Conn& c)
    {
        const int64_t now = NowNs();
        // Drop leaves opStart alone, so the cycle's latency can still be computed below.
        Drop(c);
        if (sh_.opt.mode != Mode::Handshake)
            return;
        if (now >= windowStart_ && now < windowEnd_) {
            ++result_.completed;
            result_.latencies.push_back(static_cast<uint32_t>(std::min<int64_t>(now - c.opStart, UINT32_MAX)));
        }
        // Queued rather than restarted here, because ReadAll and OnEvent still look at this
        // connection on the way back.
        if (now < windowEnd_)
            restart_.push_back(&c);
    }

    const Shared& sh_;
    std::vector<std::unique_ptr<Conn>> conns_;
    std::vector<uint8_t> scratch_;
    Rng rng_{};
    int ep_ = -1;
    int notes_ = 0;
    std::size_t opened_ = 0, failedOpenings_ = 0; // counted while Setup opens connections
    int64_t windowStart_ = 0;
    int64_t windowEnd_ = 0;
    std::vector<Conn*> restart_;
    RunResult result_;
};

// The figures of one run, summed or ranked over all workers. Latencies are in microseconds and CPU
// in percent of one core. A value of -1 marks a server figure that could not be read.
struct RunFigures {
    double rate = 0, p50 = 0, p99 = 0, clientCpu = 0, serverCpu = -1, othersCpu = 0;
    uint64_t errors = 0;
    uint64_t uncleanCloses = 0;
    int open = 0, openAtEnd = 0;
    long rssBeforeKiB = -1, rssAfterKiB = -1; // the server's, before opening and at the end of the hold
    int serverFds = -1;                         // the server's descriptors at the end of the hold
};

// Returns the value at rank q in microseconds, or 0 without samples. nth_element reorders the
// vector but is cheaper than a full sort, and the order does not matter to later calls.
double Percentile(std::vector<uint32_t>& v, double q)
{
    if (v.empty())
        return 0;
    // With 10 samples, q = 0.50 gives index 5 and q = 0.99 gives index 9. The min keeps the index
    // inside the vector when q is close to 1.
    const std::size_t k = std::min(v.size() - 1, static_cast<std::size_t>(q * static_cast<double>(v.size())));
    std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(k), v.end());
    return v[k] / 1000.0;
}

// Performs one run with new workers and threads. All connections are opened first; then one common
// start time is handed out, and this thread sleeps until the window's edges to read the CPU
// counters. The server's memory is read before the first connection and again at the window's end.
RunFigures OneRun(const Shared& sh)
{
    const Options& o = sh.opt;
    const long rssBefore = ProcessRssKiB(o.serverPid);
    std::vector<std::unique_ptr<Worker>> workers;
    // Spreads the remainder over the first threads: 10 connections on 4 threads become 3, 3, 2 and
    // 2.
    for (int t = 0; t < o.threads; ++t)
        workers.push_back(std::make_unique<Worker>(sh, o.connections / o.threads + (t < o.connections % o.threads ? 1 : 0)));

    std::latch ready(o.threads);
    std::atomic<int64_t> start{0};
    const int64_t warmNs = SecondsToNs(o.warmup), runNs = SecondsToNs(o.seconds);
    std::vector<std::thread> threads;
    // The raw pointer is copied into the lambda because the loop variable changes before the
    // thread may have started.
    for (auto& w : workers)
        threads.emplace_back([&, w = w.get()] {
            w->Setup();
            ready.count_down();
            start.wait(0);
            const int64_t s = start.load();
            w->Run(s + warmNs, s + warmNs + runNs);
        });
    // Waits until each worker has finished Setup, so the slowest opening does not eat into
    // anyone's window.
    ready.wait();
    const int64_t s = NowNs();
    // Stored before the notification. A worker that comes late sees a value other than 0 and does
    // not wait at all.
    start.store(s);
    start.notify_all();

    auto sleepUntil = [](int64_t t) {
        const int64_t d = t - NowNs();
        if (d > 0)
            std::this_thread::sleep_for(std::chrono::nanoseconds(d));
    };
    sleepUntil(s + warmNs);
    const double cpu0 = ProcessCpuSeconds(), srv0 = OtherProcessCpuSeconds(o.serverPid);
    const double busy0 = MachineBusySeconds();
    const int64_t w0 = NowNs();
    sleepUntil(s + warmNs + runNs);
    const double cpu1 = ProcessCpuSeconds(), srv1 = OtherProcessCpuSeconds(o.serverPid);
    const double busy1 = MachineBusySeconds();
    // The time really passed between the readings, as sleeping can overrun; the CPU shares are
    // divided by this and not by the requested seconds.
    const double wall = static_cast<double>(NowNs() - w0) / 1e9;
    // Read before the join, while idle connections are still held: the workers wait 200 ms after
    // the window before they close them.
    const long rssAfter = ProcessRssKiB(o.serverPid);
    const int serverFds = o.mode == Mode::Idle ? ProcessDescriptorCount(o.serverPid) : -1;
    // After the join no worker writes its result any more, so the loop below can read them without
    // a lock.
    for (auto& t : threads)
        t.join();

    RunFigures f;
    f.rssBeforeKiB = rssBefore;
    f.rssAfterKiB = rssAfter;
    f.serverFds = serverFds;
    std::vector<uint32_t> all;
    uint64_t completed = 0;
    for (auto& w : workers) {
        RunResult& r = w->Result();
        completed += r.completed;
        f.errors += r.errors;
        f.uncleanCloses += r.uncleanCloses;
        f.open += r.open;
        f.openAtEnd += r.openAtEnd;
        all.insert(all.end(), r.latencies.begin(), r.latencies.end());
    }
    f.rate = static_cast<double>(completed) / o.seconds;
    f.p50 = Percentile(all, 0.50);
    f.p99 = Percentile(all, 0.99);
    f.clientCpu = 100.0 * (cpu1 - cpu0) / wall;
    // Both readings must have worked; otherwise the share stays at -1 and is left out of the load
    // report.
    if (srv0 >= 0 && srv1 >= 0)
        f.serverCpu = 100.0 * (srv1 - srv0) / wall;
    // What the rest of the machine used meanwhile: a figure taken beside busy neighbours is suspect.
    if (busy0 >= 0 && busy1 >= 0)
        f.othersCpu = std::max(0.0, 100.0 * (busy1 - busy0) / wall - f.clientCpu - std::max(0.0, f.serverCpu));
    return f;
}

// Takes a copy because it sorts. An odd count gives the middle value, an even one the mean of the
// two middle values: 1, 2, 4, 9 gives 3. The list must not be empty, which --runs of at least 1
// ensures.
double Median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Median of one figure over the runs.
template <typename Field>
double MedianOf(const std::vector<RunFigures>& runs, Field field)
{
    // Each figure gets its own median, so the p50 and p99 of a result line may come from different
    // runs.
    std::vector<double> v;
    for (const RunFigures& f : runs)
        v.push_back(static_cast<double>(field(f)));
    return Median(v);
}

uint64_t Total(const std::vector<RunFigures>& runs, uint64_t RunFigures::*field)
{
    uint64_t n = 0;
    for (const RunFigures& f : runs)
        n += f.*field;
    return n;
}

// Writes the line for one run to stderr, which leaves stdout to the single result line.
void PrintLoadRun(const Options& o, int run, const RunFigures& f)
{
    std::fprintf(stderr, "run=%d %s=%.0f p50_us=%.1f p99_us=%.1f client_cpu_pct=%.1f", run,
                 o.mode == Mode::Echo ? "msgs_per_s" : "handshakes_per_s", f.rate, f.p50, f.p99, f.clientCpu);
    if (f.serverCpu >= 0)
        std::fprintf(stderr, " server_cpu_pct=%.1f", f.serverCpu);
    std::fprintf(stderr, " others_cpu_pct=%.1f", f.othersCpu);
    if (o.mode == Mode::Echo)
        std::fprintf(stderr, " open=%d", f.open);
    std::fprintf(stderr, " unclean_closes=%llu errors=%llu\n", static_cast<unsigned long long>(f.uncleanCloses),
                 static_cast<unsigned long long>(f.errors));
}

// The result line of the echo and handshake modes; false when a run saw errors or did nothing.
bool ReportLoad(const Options& o, const std::vector<RunFigures>& runs)
{
    const double rate = MedianOf(runs, [](const RunFigures& f) { return f.rate; });
    if (o.mode == Mode::Echo)
        std::printf("mode=echo conns=%d size=%zu binary=%d tls=%d threads=%d runs=%d seconds=%g msgs_per_s=%.0f",
                    o.connections, o.size, o.binary ? 1 : 0, o.tls ? 1 : 0, o.threads, o.runs, o.seconds, rate);
    else
        std::printf("mode=handshake conns=%d tls=%d threads=%d runs=%d seconds=%g handshakes_per_s=%.0f",
                    o.connections, o.tls ? 1 : 0, o.threads, o.runs, o.seconds, rate);
    std::printf(" p50_us=%.1f p99_us=%.1f client_cpu_pct=%.1f", MedianOf(runs, [](auto& f) { return f.p50; }),
                MedianOf(runs, [](auto& f) { return f.p99; }), MedianOf(runs, [](auto& f) { return f.clientCpu; }));
    // Runs without a server reading hold -1 and would pull the median down, so they are left out;
    // if none remains, the field is not printed.
    std::vector<RunFigures> withServer;
    std::copy_if(runs.begin(), runs.end(), std::back_inserter(withServer), [](auto& f) { return f.serverCpu >= 0; });
    if (!withServer.empty())
        std::printf(" server_cpu_pct=%.1f", MedianOf(withServer, [](auto& f) { return f.serverCpu; }));
    const uint64_t errors = Total(runs, &RunFigures::errors);
    std::printf(" others_cpu_pct=%.1f unclean_closes=%llu errors=%llu\n",
                MedianOf(runs, [](auto& f) { return f.othersCpu; }),
                static_cast<unsigned long long>(Total(runs, &RunFigures::uncleanCloses)),
                static_cast<unsigned long long>(errors));
    // A rate of 0 in any run fails the tool even when no error was counted.
    const bool empty = std::any_of(runs.begin(), runs.end(), [](auto& f) { return f.rate == 0; });
    return errors == 0 && !empty;
}

// Per connection still open when the memory was read (all of them unless some failed).
double RssPerConnectionKiB(const RunFigures& f, int connections)
{
    // Growth from 50000 to 58000 KiB with 1000 connections open gives 8 KiB each. If none was open
    // at the end, the requested number is used, which avoids dividing by zero.
    return static_cast<double>(f.rssAfterKiB - f.rssBeforeKiB) / (f.openAtEnd > 0 ? f.openAtEnd : connections);
}

void PrintIdleRun(int run, const RunFigures& f, int connections)
{
    std::fprintf(stderr,
                 "run=%d open=%d open_at_end=%d server_rss_before_kib=%ld server_rss_after_kib=%ld "
                 "rss_per_conn_kib=%.2f server_fds=%d server_cpu_pct=%.2f client_cpu_pct=%.2f others_cpu_pct=%.1f "
                 "errors=%llu\n",
                 run, f.open, f.openAtEnd, f.rssBeforeKiB, f.rssAfterKiB, RssPerConnectionKiB(f, connections), f.serverFds,
                 f.serverCpu, f.clientCpu, f.othersCpu, static_cast<unsigned long long>(f.errors));
}

// The result line of the idle mode; false unless every run held all connections to the end and
// the server's memory and CPU could be read.
bool ReportIdle(const Options& o, const std::vector<RunFigures>& runs)
{
    const int n = o.connections;
    // Keeps the worst run and not the median, so a single run that lost connections makes the
    // check fail.
    int leastOpen = n;
    bool readable = true;
    for (const RunFigures& f : runs) {
        leastOpen = std::min(leastOpen, f.openAtEnd);
        readable &= f.rssBeforeKiB >= 0 && f.rssAfterKiB >= 0 && f.serverCpu >= 0;
    }
    const uint64_t errors = Total(runs, &RunFigures::errors);
    std::printf("mode=idle conns=%d tls=%d threads=%d runs=%d seconds=%g open_at_end=%d "
                "server_rss_before_kib=%.0f server_rss_after_kib=%.0f rss_per_conn_kib=%.2f server_fds=%.0f "
                "server_cpu_pct=%.2f client_cpu_pct=%.2f others_cpu_pct=%.1f errors=%llu\n",
                n, o.tls ? 1 : 0, o.threads, o.runs, o.seconds, leastOpen,
                MedianOf(runs, [](auto& f) { return f.rssBeforeKiB; }),
                MedianOf(runs, [](auto& f) { return f.rssAfterKiB; }),
                MedianOf(runs, [n](auto& f) { return RssPerConnectionKiB(f, n); }),
                MedianOf(runs, [](auto& f) { return f.serverFds; }),
                MedianOf(runs, [](auto& f) { return f.serverCpu; }), MedianOf(runs, [](auto& f) { return f.clientCpu; }),
                MedianOf(runs, [](auto& f) { return f.othersCpu; }), static_cast<unsigned long long>(errors));
    if (!readable)
        std::fprintf(stderr, "ws_load: the server's memory or CPU time could not be read from /proc\n");
    if (leastOpen < n)
        std::fprintf(stderr, "ws_load: only %d of %d connections were still open at the end of the hold\n",
                     leastOpen, n);
    return errors == 0 && leastOpen == n && readable;
}

} // namespace

int main(int argc, char** argv)
{
    // Writes made by OpenSSL do not go through the send call with MSG_NOSIGNAL, so the signal is
    // ignored for the whole process.
    std::signal(SIGPIPE, SIG_IGN);
    qel::bench::RaiseFileLimit();

    Shared sh;
    sh.opt = ParseOptions(argc, argv);
    const Options& o = sh.opt;

    sh.addr.sin_family = AF_INET;
    sh.addr.sin_port = htons(static_cast<uint16_t>(o.port));
    if (inet_pton(AF_INET, o.host.c_str(), &sh.addr.sin_addr) != 1 ||
        (ntohl(sh.addr.sin_addr.s_addr) >> 24) != 127) {
        std::fprintf(stderr, "ws_load: --host must be a loopback IPv4 address such as 127.0.0.1\n");
        return 2;
    }

    if (o.tls) {
        sh.ctx = SSL_CTX_new(TLS_client_method());
        SSL_CTX_set_verify(sh.ctx, SSL_VERIFY_NONE, nullptr);
        // A frame may go out in parts, with outOff marking the progress. The second mode is needed
        // because c.out can grow and move between a blocked SSL_write and its retry.
        SSL_CTX_set_mode(sh.ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
        // A server that ends TCP without a TLS close notice is then reported as a normal end of
        // stream, which OnEof judges by the connection's state.
        SSL_CTX_set_options(sh.ctx, SSL_OP_IGNORE_UNEXPECTED_EOF);
        // No session is stored or offered again, so each TLS connection does a full handshake.
        SSL_CTX_set_session_cache_mode(sh.ctx, SSL_SESS_CACHE_OFF);
    }

    // Text payloads are printable ASCII; binary ones are random bytes.
    sh.payload.resize(o.size);
    if (o.binary) {
        Rng r{SeedFromOpenSsl()};
        for (auto& b : sh.payload)
            b = static_cast<uint8_t>(r.Next());
    } else {
        for (std::size_t i = 0; i < o.size; ++i)
            sh.payload[i] = static_cast<uint8_t>('a' + i % 26);
    }
    // Stops right before the key, which differs per connection and is added in BeginHandshake.
    sh.request = "GET " + o.path + " HTTP/1.1\r\nHost: " + o.host + ":" + std::to_string(o.port) +
                 "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
                 "Sec-WebSocket-Key: ";

    std::vector<RunFigures> runs;
    for (int run = 1; run <= o.runs; ++run) {
        runs.push_back(OneRun(sh));
        if (o.mode == Mode::Idle)
            PrintIdleRun(run, runs.back(), o.connections);
        else
            PrintLoadRun(o, run, runs.back());
    }
    const bool ok = o.mode == Mode::Idle ? ReportIdle(o, runs) : ReportLoad(o, runs);
    // Brings the result line out before the clean-up and the exit.
    std::fflush(stdout);

    // By now OneRun has destroyed its workers, and with them each SSL object made from this
    // context.
    if (sh.ctx)
        SSL_CTX_free(sh.ctx);
    return ok ? 0 : 1;
}

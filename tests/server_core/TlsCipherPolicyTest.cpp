// Which TLS suites the server agrees to, asked with openssl s_client against an RSA certificate
// (where RSA key transport would be possible at all).
#include "qelWebSocket_Server.h"
#include "support/LoopbackServer.h"
#include "support/Shell.h"
#include "support/TempFolder.h"

#include <gtest/gtest.h>

#include <functional>
#include <regex>
#include <sstream>

using namespace qel;
using qel::test::ReadFile;
using qel::test::ShellOutput;
using qel::test::TempFolder;

namespace {

// Key and self-signed certificate for localhost in one file, made by the openssl tool.
std::string MakeRsaPem(const TempFolder& aFolder)
{
    // The key and the certificate are made as two files and joined afterwards, because the test
    // gives one path to both CertFile and KeyFile.
    const std::string key = (aFolder / "key.pem").string(), cert = (aFolder / "cert.pem").string();
    const std::string pem = (aFolder / "rsa.pem").string();
    // -nodes leaves the key without a passphrase. The && keeps rsa.pem from being written when the
    // first command fails, which is why the test checks the file before it uses it.
    ShellOutput("openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=localhost -keyout " + key +
                " -out " + cert + " 2>/dev/null && cat " + key + " " + cert + " > " + pem);
    return pem;
}

// The suite the handshake settled on, "(NONE)" when there was none.
std::string NegotiatedSuite(std::uint16_t aPort, const std::string& aClientOptions)
{
    // The empty input makes s_client leave once the handshake is over, and timeout ends one that
    // hangs.
    const std::string out = ShellOutput("timeout 10 openssl s_client -connect 127.0.0.1:" + std::to_string(aPort) +
                                        " " + aClientOptions + " </dev/null 2>&1");
    std::smatch m;
    // A refused handshake prints "Cipher is (NONE)", which the pattern captures like a suite name.
    // Output without the phrase, as after a failed connect, gives the same result.
    return std::regex_search(out, m, std::regex("Cipher is (\\S+)")) ? m[1].str() : "(NONE)";
}

struct SuiteCase {
    const char* Name;
    // Called after the certificate files are set and before the server starts, so that the
    // listener is built with the changed options.
    std::function<void(TqelWSSSL_Options&)> Set;
    std::string Client;   // s_client options
    std::string Expected; // the suite, or "(NONE)" for a refused handshake
};

// Leaves the options as constructed, so the case tests the built-in list.
const auto kDefaults = [](TqelWSSSL_Options&) {};

} // namespace

TEST(TlsCipherPolicy, TLS12OnlyWithEcdheAndAeadUnlessTheListIsChanged)
{
    TempFolder folder;
    const std::string pem = MakeRsaPem(folder);
    ASSERT_FALSE(ReadFile(pem).empty()) << "openssl made no certificate";
    // Each client offers a single suite, so the outcome is that suite or a refusal. -cipher rules
    // TLS 1.2, while TLS 1.3 suites are chosen with -ciphersuites.
    const SuiteCase cases[] = {
        {"RSA key transport", kDefaults, "-tls1_2 -cipher AES128-SHA", "(NONE)"},
        {"RSA key transport with GCM", kDefaults, "-tls1_2 -cipher AES128-GCM-SHA256", "(NONE)"},
        {"ECDHE with CBC", kDefaults, "-tls1_2 -cipher ECDHE-RSA-AES128-SHA", "(NONE)"},
        {"finite-field DHE with GCM", kDefaults, "-tls1_2 -cipher DHE-RSA-AES128-GCM-SHA256", "(NONE)"},
        {"ECDHE with AES-128-GCM", kDefaults, "-tls1_2 -cipher ECDHE-RSA-AES128-GCM-SHA256",
         "ECDHE-RSA-AES128-GCM-SHA256"},
        {"ECDHE with AES-256-GCM", kDefaults, "-tls1_2 -cipher ECDHE-RSA-AES256-GCM-SHA384",
         "ECDHE-RSA-AES256-GCM-SHA384"},
        {"ECDHE with ChaCha20-Poly1305", kDefaults, "-tls1_2 -cipher ECDHE-RSA-CHACHA20-POLY1305",
         "ECDHE-RSA-CHACHA20-POLY1305"},
        {"TLS 1.3", kDefaults, "-tls1_3 -ciphersuites TLS_CHACHA20_POLY1305_SHA256", "TLS_CHACHA20_POLY1305_SHA256"},
        {"an empty list is OpenSSL's default", [](auto& o) { o.CipherList.clear(); }, "-tls1_2 -cipher AES128-SHA",
         "AES128-SHA"},
        {"a list of the application's", [](auto& o) { o.CipherList = "AES256-SHA"; }, "-tls1_2 -cipher AES256-SHA",
         "AES256-SHA"},
        {"ECDHE option: its own list", [](auto& o) { o.OpenSSL_Options.ECDHE = true; },
         "-tls1_2 -cipher ECDHE-RSA-AES256-SHA", "ECDHE-RSA-AES256-SHA"},
        {"ECDHE option: still no key transport", [](auto& o) { o.OpenSSL_Options.ECDHE = true; },
         "-tls1_2 -cipher AES128-SHA", "(NONE)"},
    };
    for (const auto& c : cases) {
        // A new server for each case keeps one case's options out of the next.
        TqelWebSocketHTTPServer server;
        const std::uint16_t port = qel::test::ListenOnLoopback(server);
        auto& ssl = server.SSLOptions();
        ssl.CertFile = ssl.KeyFile = pem;
        c.Set(ssl);
        server.SetSSL(true);
        server.SetActive(true);
        EXPECT_EQ(NegotiatedSuite(port, c.Client), c.Expected) << c.Name;
        server.SetActive(false);
    }
}

TEST(TlsCipherPolicy, TheDefaultListHoldsForwardSecretAeadSuitesOnly)
{
    // openssl expands the list to a line per suite with its key exchange (Kx) and Mac. The single
    // quotes keep the shell from reading characters of the list.
    const std::string listed = ShellOutput("openssl ciphers -v -tls1_2 '" +
                                           std::string(TqelWSSSL_Options().CipherList) + "' 2>&1");
    int suites = 0;
    std::istringstream lines(listed);
    for (std::string line; std::getline(lines, line);) {
        // Passes over TLS 1.3 suites, whose Kx=any would fail the check below, and messages of the
        // tool.
        if (line.find("TLSv1.2") == std::string::npos)
            continue;
        ++suites;
        // The space after ECDH ends the column, so that Kx=ECDHEPSK does not match.
        EXPECT_NE(line.find("Kx=ECDH "), std::string::npos) << line;
        EXPECT_NE(line.find("Mac=AEAD"), std::string::npos) << line;
    }
    // The count also catches a list that yields no suites, for which the loop would check nothing.
    EXPECT_EQ(suites, 6) << listed;
}

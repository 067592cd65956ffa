/*
 * Checks which certificate, key and cipher settings TlsServerContext::Create accepts and which it
 * refuses with a TlsError. Settings fills in the file names, mostly from the shared test
 * certificate, and the tests pass the result to Create. No connection is made, so each error here
 * is one found while the context is being set up.
 */
#include "platform/tls/TlsServerContext.h"
#include "support/TestCertificate.h"

#include <gtest/gtest.h>

using qel::platform::tls::TlsError;
using qel::platform::tls::TlsServerContext;
using qel::platform::tls::TlsServerSettings;

namespace {
TlsServerSettings Settings(const std::string& cert, const std::string& key, const std::string& password = {})
{
    TlsServerSettings s;
    s.CertFile = cert;
    s.KeyFile = key;
    s.Password = password;
    return s;
}
} // namespace

TEST(TlsServerContext, LoadsCombinedAndSeparateFiles)
{
    const auto& c = qel::test::SharedTestCertificate();
    EXPECT_NO_THROW(TlsServerContext::Create(Settings(c.CombinedFile, c.CombinedFile)));
    EXPECT_NO_THROW(TlsServerContext::Create(Settings(c.CertFile, c.KeyFile)));
    // The encrypted key loads only with its pass phrase; the cases below try it with a wrong one
    // and with none.
    EXPECT_NO_THROW(TlsServerContext::Create(Settings(c.CertFile, c.EncryptedKeyFile, c.Password)));
}

TEST(TlsServerContext, FailuresNameTheFileAndCarryOpenSslText)
{
    const auto& c = qel::test::SharedTestCertificate();
    struct Case {
        const char* name;
        TlsServerSettings settings;
        const char* expected;
    } cases[] = {
        {"missing certificate", Settings(c.Directory + "/missing.pem", c.KeyFile), "Could not load certificate file"},
        {"missing key", Settings(c.CertFile, c.Directory + "/missing.pem"), "Could not load key file"},
        {"wrong pass phrase", Settings(c.CertFile, c.EncryptedKeyFile, "wrong"), "Could not load key file"},
        {"no pass phrase", Settings(c.CertFile, c.EncryptedKeyFile), "Could not load key file"},
    };
    // A missing pass phrase has to end in an error as well, where OpenSSL's default would be to
    // ask at the terminal.
    for (const auto& t : cases) {
        try {
            TlsServerContext::Create(t.settings);
            // Records the failure and goes on, so the remaining cases still run.
            ADD_FAILURE() << t.name << ": no error";
        } catch (const TlsError& e) {
            const std::string what = e.what();
            EXPECT_NE(what.find(t.expected), std::string::npos) << t.name << ": " << what;
            // OpenSSL's formatted errors begin with "error:", so this shows that the library's
            // reason was kept beside the file message.
            EXPECT_NE(what.find("error:"), std::string::npos) << t.name << " carries OpenSSL's text: " << what;
        }
    }
}

TEST(TlsServerContext, BadCipherListIsRefused)
{
    const auto& c = qel::test::SharedTestCertificate();
    auto s = Settings(c.CombinedFile, c.CombinedFile);
    // OpenSSL refuses a list only when no cipher at all matches it, so the single name here must
    // be unknown.
    s.CipherList = "NO-SUCH-CIPHER";
    EXPECT_THROW(TlsServerContext::Create(s), TlsError);
    // The same settings with just the list replaced, so the refusal above was due to the list.
    s.CipherList = "EECDH+AESGCM:EDH+AESGCM:AES256+EECDH:AES256+EDH";
    EXPECT_NO_THROW(TlsServerContext::Create(s));
}

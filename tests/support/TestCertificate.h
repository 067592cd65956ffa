#pragma once
// A self-signed certificate for localhost made at test start.
#include <string>

namespace qel::test {

struct TestCertificate {
    std::string Directory;
    std::string CertFile;      // certificate only
    std::string KeyFile;       // key only, unencrypted
    std::string CombinedFile;  // key and certificate in one file
    std::string EncryptedKeyFile; // the key protected by Password
    std::string Password = "test-pass-phrase";
};

// Made once per process; the files live in a fresh temporary folder.
const TestCertificate& SharedTestCertificate();

// Writes a combined key+certificate PEM for localhost and 127.0.0.1 to path.
void WriteSelfSignedPem(const std::string& path, const std::string& commonName);

} // namespace qel::test

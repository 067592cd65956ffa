#include "support/TestCertificate.h"

#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <memory>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <stdexcept>
#include <unistd.h>

namespace qel::test {

namespace {

struct Keys {
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> Key{nullptr, EVP_PKEY_free};
    std::unique_ptr<X509, decltype(&X509_free)> Cert{nullptr, X509_free};
};

void AddExtension(X509* cert, int nid, const char* value)
{
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    if (!ext)
        throw std::runtime_error("X509V3_EXT_conf_nid failed");
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
}

Keys MakeKeys(const std::string& commonName)
{
    Keys k;
    k.Key.reset(EVP_EC_gen("P-256"));
    if (!k.Key)
        throw std::runtime_error("EVP_EC_gen failed");
    k.Cert.reset(X509_new());
    X509* cert = k.Cert.get();
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 365L * 24 * 3600);
    X509_set_pubkey(cert, k.Key.get());
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(commonName.c_str()),
                               -1, -1, 0);
    X509_set_issuer_name(cert, name);
    AddExtension(cert, NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1,IP:::1");
    if (X509_sign(cert, k.Key.get(), EVP_sha256()) == 0)
        throw std::runtime_error("X509_sign failed");
    return k;
}

void WritePem(const std::string& path, const Keys& k, bool key, bool cert, const std::string& password = {})
{
    // A file holding a key is its owner's alone, as the program expects of a real one.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, key ? 0600 : 0644);
    std::FILE* f = fd < 0 ? nullptr : ::fdopen(fd, "wb");
    if (!f) {
        if (fd >= 0)
            ::close(fd);
        throw std::runtime_error("cannot write " + path);
    }
    if (key) {
        const EVP_CIPHER* cipher = password.empty() ? nullptr : EVP_aes_256_cbc();
        PEM_write_PrivateKey(f, k.Key.get(), cipher,
                             password.empty() ? nullptr : reinterpret_cast<const unsigned char*>(password.data()),
                             static_cast<int>(password.size()), nullptr, nullptr);
    }
    if (cert)
        PEM_write_X509(f, k.Cert.get());
    std::fclose(f);
}

} // namespace

void WriteSelfSignedPem(const std::string& path, const std::string& commonName)
{
    WritePem(path, MakeKeys(commonName), true, true);
}

const TestCertificate& SharedTestCertificate()
{
    static const TestCertificate made = [] {
        TestCertificate c;
        char pattern[] = "/tmp/qel-test-cert-XXXXXX";
        if (!mkdtemp(pattern))
            throw std::runtime_error("mkdtemp failed");
        c.Directory = pattern;
        c.CertFile = c.Directory + "/cert.pem";
        c.KeyFile = c.Directory + "/key.pem";
        c.CombinedFile = c.Directory + "/qel.pem";
        c.EncryptedKeyFile = c.Directory + "/key-encrypted.pem";
        const Keys k = MakeKeys("localhost");
        WritePem(c.CertFile, k, false, true);
        WritePem(c.KeyFile, k, true, false);
        WritePem(c.CombinedFile, k, true, true);
        WritePem(c.EncryptedKeyFile, k, true, false, c.Password);
        return c;
    }();
    return made;
}

} // namespace qel::test

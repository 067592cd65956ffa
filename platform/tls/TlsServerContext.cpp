#include "platform/tls/TlsServerContext.h"
#include "platform/tls/TlsClientContext.h"

#include <cstring>
#include <openssl/err.h>
#include <openssl/ssl.h>

namespace qel::platform::tls {

namespace {

int PasswordCallback(char* buf, int size, int, void* userdata)
{
    const auto* password = static_cast<const std::string*>(userdata);
    const int n = static_cast<int>(std::min<std::size_t>(password->size(), static_cast<std::size_t>(size)));
    std::memcpy(buf, password->data(), static_cast<std::size_t>(n));
    return n;
}

// RFC 7301: the client's list is a sequence of length-prefixed names.
std::vector<std::string> ParseAlpnList(const unsigned char* in, unsigned int inlen)
{
    std::vector<std::string> names;
    unsigned int i = 0;
    while (i < inlen) {
        const unsigned int len = in[i++];
        if (len == 0 || i + len > inlen)
            break;
        names.emplace_back(reinterpret_cast<const char*>(in + i), len);
        i += len;
    }
    return names;
}

int AlpnCallback(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned int inlen,
                 void* arg)
{
    const auto* self = static_cast<const TlsServerContext*>(arg);
    if (!self->Settings().SelectALPN)
        return SSL_TLSEXT_ERR_NOACK;
    const std::string chosen = self->Settings().SelectALPN(ParseAlpnList(in, inlen));
    if (chosen.empty())
        return SSL_TLSEXT_ERR_NOACK;
    // Point into the client's own list so the answer outlives this call.
    unsigned int i = 0;
    while (i < inlen) {
        const unsigned int len = in[i];
        if (i + 1 + len > inlen)
            break;
        if (len == chosen.size() && std::memcmp(in + i + 1, chosen.data(), len) == 0) {
            *out = in + i + 1;
            *outlen = static_cast<unsigned char>(len);
            return SSL_TLSEXT_ERR_OK;
        }
        i += 1 + len;
    }
    return SSL_TLSEXT_ERR_NOACK;
}

} // namespace

std::shared_ptr<TlsServerContext> TlsServerContext::Create(const TlsServerSettings& settings)
{
    return std::shared_ptr<TlsServerContext>(new TlsServerContext(settings));
}

TlsServerContext::TlsServerContext(const TlsServerSettings& settings) : FSettings(settings)
{
    ERR_clear_error();
    FContext = SSL_CTX_new(TLS_server_method());
    if (!FContext)
        throw TlsError(OpenSslErrorText("Could not create the TLS context"));
    try {
        SSL_CTX_set_mode(FContext, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER |
                                       SSL_MODE_RELEASE_BUFFERS); // an idle session holds no record buffers
        ApplyTlsVersion(FContext, FSettings.Version);
        if (!FSettings.CipherList.empty() && SSL_CTX_set_cipher_list(FContext, FSettings.CipherList.c_str()) != 1)
            throw TlsError(OpenSslErrorText("Could not set the cipher list"));
        SSL_CTX_set_default_passwd_cb(FContext, PasswordCallback);
        SSL_CTX_set_default_passwd_cb_userdata(FContext, &FSettings.Password);
        LoadFiles();
        ApplyVerification();
        SSL_CTX_set_alpn_select_cb(FContext, AlpnCallback, this);
    } catch (...) {
        SSL_CTX_free(FContext);
        throw;
    }
}

TlsServerContext::~TlsServerContext()
{
    SSL_CTX_free(FContext);
}

void TlsServerContext::LoadFiles()
{
    if (!FSettings.CertFile.empty() && SSL_CTX_use_certificate_chain_file(FContext, FSettings.CertFile.c_str()) != 1)
        throw TlsError(OpenSslErrorText("Could not load certificate file \"" + FSettings.CertFile + "\""));
    if (!FSettings.KeyFile.empty() &&
        SSL_CTX_use_PrivateKey_file(FContext, FSettings.KeyFile.c_str(), SSL_FILETYPE_PEM) != 1)
        throw TlsError(OpenSslErrorText("Could not load key file \"" + FSettings.KeyFile + "\""));
    if (!FSettings.CertFile.empty() && !FSettings.KeyFile.empty() && SSL_CTX_check_private_key(FContext) != 1)
        throw TlsError(OpenSslErrorText("The key does not match the certificate"));
    if (!FSettings.RootCertFile.empty() &&
        SSL_CTX_load_verify_locations(FContext, FSettings.RootCertFile.c_str(), nullptr) != 1)
        throw TlsError(OpenSslErrorText("Could not load root certificate file \"" + FSettings.RootCertFile + "\""));
}

void TlsServerContext::ApplyVerification()
{
    if (!FSettings.VerifyPeer) {
        SSL_CTX_set_verify(FContext, SSL_VERIFY_NONE, nullptr);
        return;
    }
    SSL_CTX_set_verify(FContext, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
    if (FSettings.VerifyDepth >= 0)
        SSL_CTX_set_verify_depth(FContext, FSettings.VerifyDepth);
}

void TlsServerContext::EnableAutomaticCurves()
{
    SSL_CTX_set_ecdh_auto(FContext, 1);
}

} // namespace qel::platform::tls

#include "platform/tls/TlsClientContext.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

namespace qel::platform::tls {

void ApplyTlsVersion(SSL_CTX* aContext, TlsVersion aVersion)
{
    int version = 0;
    switch (aVersion) {
    case TlsVersion::Any: return;
    case TlsVersion::V1_0: version = TLS1_VERSION; break;
    case TlsVersion::V1_1: version = TLS1_1_VERSION; break;
    case TlsVersion::V1_2: version = TLS1_2_VERSION; break;
    case TlsVersion::V1_3: version = TLS1_3_VERSION; break;
    }
    if (SSL_CTX_set_min_proto_version(aContext, version) != 1 || SSL_CTX_set_max_proto_version(aContext, version) != 1)
        throw TlsError(OpenSslErrorText("Could not select the TLS version"));
}

std::shared_ptr<TlsClientContext> TlsClientContext::Create(const TlsClientSettings& settings)
{
    return std::shared_ptr<TlsClientContext>(new TlsClientContext(settings));
}

TlsClientContext::TlsClientContext(const TlsClientSettings& settings) : FSettings(settings)
{
    ERR_clear_error();
    FContext = SSL_CTX_new(TLS_client_method());
    if (!FContext)
        throw TlsError(OpenSslErrorText("Could not create the TLS context"));
    try {
        SSL_CTX_set_mode(FContext, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
        ApplyTlsVersion(FContext, FSettings.Version);
        if (FSettings.VerifyPeer) {
            const bool loaded = FSettings.RootCertFile.empty()
                                    ? SSL_CTX_set_default_verify_paths(FContext) == 1
                                    : SSL_CTX_load_verify_locations(FContext, FSettings.RootCertFile.c_str(),
                                                                    nullptr) == 1;
            if (!loaded)
                throw TlsError(OpenSslErrorText("Could not load the trusted certificates"));
            SSL_CTX_set_verify(FContext, SSL_VERIFY_PEER, nullptr);
        } else {
            SSL_CTX_set_verify(FContext, SSL_VERIFY_NONE, nullptr);
        }
    } catch (...) {
        SSL_CTX_free(FContext);
        throw;
    }
}

TlsClientContext::~TlsClientContext()
{
    SSL_CTX_free(FContext);
}

} // namespace qel::platform::tls

#pragma once
// A client-side TLS context.
#include "platform/tls/TlsServerContext.h"

#include <memory>
#include <string>

namespace qel::platform::tls {

struct TlsClientSettings {
    TlsVersion Version = TlsVersion::Any;
    // Checks the server's certificate chain and name against RootCertFile (the system's store
    // when empty).
    bool VerifyPeer = true;
    std::string RootCertFile;
};

class TlsClientContext {
public:
    static std::shared_ptr<TlsClientContext> Create(const TlsClientSettings& settings);
    ~TlsClientContext();
    TlsClientContext(const TlsClientContext&) = delete;
    TlsClientContext& operator=(const TlsClientContext&) = delete;

    SSL_CTX* Native() const { return FContext; }
    const TlsClientSettings& Settings() const { return FSettings; }

private:
    explicit TlsClientContext(const TlsClientSettings& settings);

    TlsClientSettings FSettings;
    SSL_CTX* FContext = nullptr;
};

// Limits a context to one protocol version (Any keeps every version the library offers).
void ApplyTlsVersion(SSL_CTX* aContext, TlsVersion aVersion);

} // namespace qel::platform::tls

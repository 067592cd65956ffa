#pragma once
// A server-side TLS context built from files at each load.
#include "platform/tls/TlsError.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

typedef struct ssl_ctx_st SSL_CTX;

namespace qel::platform::tls {

enum class TlsVersion { Any, V1_0, V1_1, V1_2, V1_3 };

struct TlsServerSettings {
    std::string CertFile;
    std::string KeyFile;
    std::string RootCertFile;
    std::string Password;
    TlsVersion Version = TlsVersion::Any;
    std::string CipherList; // empty: the library's default list
    bool VerifyPeer = false;
    int VerifyDepth = 0;
    // Offered ALPN protocols in; chosen protocol out (empty: none chosen).
    std::function<std::string(const std::vector<std::string>& offered)> SelectALPN;
};

class TlsServerContext {
public:
    // Reads the certificate, key and root files now; throws TlsError.
    static std::shared_ptr<TlsServerContext> Create(const TlsServerSettings& settings);
    ~TlsServerContext();
    TlsServerContext(const TlsServerContext&) = delete;
    TlsServerContext& operator=(const TlsServerContext&) = delete;

    SSL_CTX* Native() const { return FContext; }
    const TlsServerSettings& Settings() const { return FSettings; }
    // Lets OpenSSL pick the ECDH curve itself (always on with OpenSSL 3).
    void EnableAutomaticCurves();

private:
    explicit TlsServerContext(const TlsServerSettings& settings);
    void LoadFiles();
    void ApplyVerification();

    TlsServerSettings FSettings;
    SSL_CTX* FContext = nullptr;
};

} // namespace qel::platform::tls

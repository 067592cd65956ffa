#include "platform/crypto/Hmac.h"

#include "platform/crypto/OpenSslError.h"

#include <openssl/evp.h>

namespace qel::platform::crypto {

std::vector<std::uint8_t> HmacSha2(Sha2 aHash, std::span<const std::uint8_t> aKey,
                                   std::span<const std::uint8_t> aData)
{
    std::vector<std::uint8_t> out(EVP_MAX_MD_SIZE);
    std::size_t length = 0;
    // A zero-length key still needs a valid pointer.
    static const unsigned char kNoKey = 0;
    const unsigned char* key = aKey.empty() ? &kNoKey : aKey.data();
    if (EVP_Q_mac(nullptr, "HMAC", nullptr, Sha2Name(aHash), nullptr, key, aKey.size(), aData.data(),
                  aData.size(), out.data(), out.size(), &length) == nullptr)
        throw CryptoError(OpenSslErrorText("EVP_Q_mac failed"));
    out.resize(length);
    return out;
}

} // namespace qel::platform::crypto

#pragma once
// The SHA-2 functions the signature helpers take.
#include <cstdint>

namespace qel::platform::crypto {

enum class Sha2 : std::uint8_t { Sha256, Sha384, Sha512 };

// The digest's name as libcrypto fetches it.
constexpr const char* Sha2Name(Sha2 aHash)
{
    switch (aHash) {
    case Sha2::Sha256: return "SHA256";
    case Sha2::Sha384: return "SHA384";
    case Sha2::Sha512: return "SHA512";
    }
    return "SHA256";
}

} // namespace qel::platform::crypto

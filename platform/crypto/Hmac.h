#pragma once
// HMAC (RFC 2104) with a SHA-2 function, through libcrypto's EVP_MAC.
#include "platform/crypto/Sha2.h"

#include <cstdint>
#include <span>
#include <vector>

namespace qel::platform::crypto {

// The MAC of aData under aKey (any length, empty included); 32, 48 or 64 bytes.
// Throws CryptoError when libcrypto fails.
std::vector<std::uint8_t> HmacSha2(Sha2 aHash, std::span<const std::uint8_t> aKey,
                                   std::span<const std::uint8_t> aData);

} // namespace qel::platform::crypto

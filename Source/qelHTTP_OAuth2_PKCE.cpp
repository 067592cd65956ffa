#include "qelHTTP_OAuth2_PKCE.h"

#include "platform/crypto/Base64Url.h"
#include "platform/crypto/ConstantTime.h"
#include "platform/crypto/Digest.h"

#include <algorithm>

namespace qel {

namespace {

constexpr std::size_t kMinVerifier = 43, kMaxVerifier = 128;
constexpr std::size_t kSha256Bytes = 32;

bool IsUnreserved(char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_' || c == '~';
}

} // namespace

bool IsPKCEVerifier(std::string_view aVerifier)
{
    return aVerifier.size() >= kMinVerifier && aVerifier.size() <= kMaxVerifier &&
           std::all_of(aVerifier.begin(), aVerifier.end(), IsUnreserved);
}

bool IsPKCEChallengeS256(std::string_view aChallenge)
{
    const auto hash = platform::crypto::Base64UrlDecode(aChallenge);
    return hash && hash->size() == kSha256Bytes;
}

std::string PKCEChallengeS256(std::string_view aVerifier)
{
    return platform::crypto::Base64UrlEncode(platform::crypto::Sha256(platform::crypto::AsBytes(aVerifier)));
}

bool PKCEVerifierMatches(std::string_view aVerifier, std::string_view aChallenge)
{
    return IsPKCEVerifier(aVerifier) && platform::crypto::EqualConstantTime(PKCEChallengeS256(aVerifier), aChallenge);
}

} // namespace qel

#pragma once
// Proof Key for Code Exchange (RFC 7636), S256 only: the client names a hash of a secret in
// its authorization request and shows the secret with its token request.
#include <string>
#include <string_view>

namespace qel {

inline constexpr std::string_view kPKCEMethodS256 = "S256";

// A code_verifier as RFC 7636 section 4.1 writes it: 43 to 128 characters of A-Z, a-z, 0-9,
// "-", ".", "_" and "~".
bool IsPKCEVerifier(std::string_view aVerifier);
// A code_challenge as S256 makes it: the Base64url (without padding) of a SHA-256 hash.
bool IsPKCEChallengeS256(std::string_view aChallenge);
// BASE64URL(SHA256(ASCII(code_verifier))) (section 4.2).
std::string PKCEChallengeS256(std::string_view aVerifier);
// The verifier is well formed and hashes to the challenge; compared in constant time.
bool PKCEVerifierMatches(std::string_view aVerifier, std::string_view aChallenge);

} // namespace qel

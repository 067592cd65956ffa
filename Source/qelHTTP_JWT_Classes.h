#pragma once
// JSON Web Token validation: options, algorithm names, the token decoder and the base of the
// signature engines.
#include "qelJSON.h"

#include "platform/crypto/PublicKey.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qel {

// ---- Options ----

struct TqelHTTP_JWT_HS_Options {
    bool Enabled = true;
    // Its bytes are the HMAC key.
    std::string Secret;
};

// An RSA or elliptic-curve public key as PEM text, one line per list line.
struct TqelHTTP_JWT_PublicKey_Options {
    bool Enabled = true;
    std::vector<std::string> PublicKey;
};

struct TqelHTTP_JWT_RS_Options : TqelHTTP_JWT_PublicKey_Options {};
struct TqelHTTP_JWT_ES_Options : TqelHTTP_JWT_PublicKey_Options {};

struct TqelHTTP_JWT_Algorithms_Options {
    TqelHTTP_JWT_HS_Options HS;
    TqelHTTP_JWT_RS_Options RS;
    TqelHTTP_JWT_ES_Options ES;
};

// Which time claims are checked when a token carries them.
struct TqelHTTP_JWT_Validations_Options {
    bool Expiration = true; // "exp"
    bool Issued = true;     // "iat"
    bool NotBefore = true;  // "nbf"
};

struct TqelHTTP_JWT_Server_Options {
    TqelHTTP_JWT_Algorithms_Options Algorithms;
    TqelHTTP_JWT_Validations_Options Validations;
};

// The PEM text of a key option: its lines, each ended by a line feed.
std::string JoinPublicKeyLines(const std::vector<std::string>& aLines);

// ---- Algorithms (RFC 7518 section 3.1) ----

enum TwsJWTAlgorithm : std::uint8_t {
    jwtHS256, jwtHS384, jwtHS512, jwtRS256, jwtRS384, jwtRS512, jwtES256, jwtES384, jwtES512, jwtUnknown
};

enum TwsJWTAlgorithmKind : std::uint8_t { jwkHS, jwkRS, jwkES, jwkUnknown };

// The algorithm an "alg" value names, compared exactly; jwtUnknown for anything else.
TwsJWTAlgorithm JWTAlgorithmFromName(std::string_view aName);
std::string_view JWTAlgorithmName(TwsJWTAlgorithm aAlgorithm);
TwsJWTAlgorithmKind JWTAlgorithmKind(TwsJWTAlgorithm aAlgorithm);

// ---- Decoding a compact token ----

// The member of a decoded header or payload whose name, escapes resolved, is aName; none when
// there is none.
IqelObjectJSON JWTMember(const TqelJSON& aObject, std::string_view aName);

// Fixed texts of a token that cannot be read.
inline constexpr std::string_view kJWTCannotBeSplitted = "JWT is invalid, cannot be splitted.";
inline constexpr std::string_view kJWTCannotBeValidated = "JWT cannot be validated";
inline constexpr std::string_view kJWTTooLong = "JWT is invalid, longer than 65536 characters.";
inline constexpr std::string_view kJWTNotBase64Url = "JWT is invalid, a part is not Base64url.";
inline constexpr std::string_view kJWTHeaderNotJSON = "JWT is invalid, its header is not a JSON object.";
inline constexpr std::string_view kJWTPayloadNotJSON = "JWT is invalid, its payload is not a JSON object.";
inline constexpr std::string_view kJWTHeaderDuplicate = "JWT is invalid, its header names a member twice.";
inline constexpr std::string_view kJWTPayloadDuplicate = "JWT is invalid, its payload names a claim twice.";
inline constexpr std::string_view kJWTCriticalExtension =
    "JWT is invalid, its header names critical extensions (crit) this server does not understand.";

// Longer tokens are refused before anything is decoded.
inline constexpr std::size_t kJWTMaxLength = 65536;

// A compact JWS (RFC 7515 section 7.1) taken apart; the views point into the token.
struct TqelJWTDecoded {
    // Empty when the token was read; otherwise one of the texts above.
    std::string_view Error;
    std::string_view HeaderPart, PayloadPart, SignaturePart;
    // The header part, ".", and the payload part, as they stand in the token.
    std::string_view SigningInput;
    std::string Header, Payload; // decoded JSON texts
    std::vector<std::uint8_t> Signature;
    TwsJWTAlgorithm Algorithm = jwtUnknown;
    IqelJSON PayloadJSON;

    bool Ok() const { return Error.empty(); }
};

// Sans-I/O and never throws: splits at "." into exactly three Base64url parts, decodes them,
// reads header and payload as JSON objects and maps the header's "alg" string. A member name
// that occurs twice in the header or the payload (escapes resolved), and a header with "crit",
// are refused. Stops at the first failure, keeping what was decoded before it.
TqelJWTDecoded DecodeJWT(std::string_view aToken);

// ---- Signature engines ----

// Fixed texts of the engines.
inline constexpr std::string_view kJWTCannotLoadPublicKey = "Cannot Load Public Key.";

// Checks the signature of one kind of algorithm. Safe to use from several threads at once.
class TqelHTTP_JWT_Signature_Base {
public:
    virtual ~TqelHTTP_JWT_Signature_Base() = default;
    // aKey is the HMAC secret or the PEM text of a public key. False when the signature does
    // not verify; throws TqelWSException for an algorithm of another kind or an unreadable key.
    virtual bool Verify(TwsJWTAlgorithm aAlgorithm, std::string_view aSigningInput,
                        std::span<const std::uint8_t> aSignature, std::string_view aKey) = 0;
};

// Engines that verify with a public key keep the last key they read, so a configured key is
// read once rather than for every token.
class TqelHTTP_JWT_PublicKey_Base : public TqelHTTP_JWT_Signature_Base {
protected:
    // The key read from aPem; throws TqelWSException with kJWTCannotLoadPublicKey when the text
    // holds no key of aType.
    std::shared_ptr<const platform::crypto::PublicKey> LoadKey(std::string_view aPem,
                                                              platform::crypto::PublicKeyType aType);

private:
    std::mutex FLock;
    std::string FPem;
    std::shared_ptr<const platform::crypto::PublicKey> FKey;
};

} // namespace qel

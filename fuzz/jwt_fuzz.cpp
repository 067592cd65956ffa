// libFuzzer target for the JSON Web Token decoder and the validator, with an HS secret, an RSA
// and an EC key configured. The first byte picks how the rest becomes a token:
//   0: the bytes are the token;
//   1: the bytes up to the first line feed are the header JSON, up to the next the payload
//      JSON, the rest the signature, each Base64url-encoded into a token;
//   2: as 1, but signed with the configured secret under the header's HS algorithm, so the
//      claim checks and the accepting path run too.
// Besides not crashing it checks that:
// - Base64url text that decodes is the one text of its bytes, and any bytes encode and decode back;
// - a decoded token's parts are its own text and encode back from what was decoded;
// - Validate raises exactly the decoder's error for a token it cannot read, and otherwise only
//   the engines' fixed texts;
// - no token is accepted without the configured secret's signature, and one that is accepted
//   is HS-signed with claims that pass; the header-line form agrees with the token form.
#include "qelHTTP_JWT_Claims.h"
#include "qelHTTP_JWT_Server.h"

#include "platform/crypto/Base64Url.h"
#include "platform/crypto/Digest.h"
#include "platform/crypto/Hmac.h"
#include "support/Rfc7515Examples.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

using namespace qel;
namespace crypto = qel::platform::crypto;

namespace {

constexpr std::string_view kSecret = "fuzzing secret";

void Check(bool aCondition)
{
    if (!aCondition)
        std::abort();
}

std::vector<std::string> Lines(std::string_view aPem)
{
    std::vector<std::string> lines;
    while (!aPem.empty()) {
        const auto end = aPem.find('\n');
        lines.emplace_back(aPem.substr(0, end));
        aPem.remove_prefix(end == std::string_view::npos ? aPem.size() : end + 1);
    }
    return lines;
}

TqelHTTPComponentServer_JWT& Validator()
{
    static TqelHTTPComponentServer_JWT* validator = [] {
        auto* v = new TqelHTTPComponentServer_JWT;
        v->JWTOptions().Algorithms.HS.Secret = std::string(kSecret);
        v->JWTOptions().Algorithms.RS.PublicKey = Lines(test::rfc7515::kRS256PublicKeySpki);
        v->JWTOptions().Algorithms.ES.PublicKey = Lines(test::rfc7515::kES256PublicKey);
        return v;
    }();
    return *validator;
}

std::string B64(std::string_view aText)
{
    return crypto::Base64UrlEncode(crypto::AsBytes(aText));
}

void CheckBase64Url(std::string_view aText)
{
    const auto bytes = crypto::Base64UrlDecode(aText);
    if (bytes)
        Check(crypto::Base64UrlEncode(*bytes) == aText);
    const auto back = crypto::Base64UrlDecode(crypto::Base64UrlEncode(crypto::AsBytes(aText)));
    Check(back && std::string(back->begin(), back->end()) == aText);
}

// Header, payload and signature from the bytes, cut at the first two line feeds.
std::string Composed(std::string_view aText, bool aSign)
{
    const auto first = aText.find('\n');
    const std::string_view header = aText.substr(0, first);
    std::string_view rest = first == std::string_view::npos ? std::string_view{} : aText.substr(first + 1);
    const auto second = rest.find('\n');
    const std::string_view payload = rest.substr(0, second);
    const std::string_view signature = second == std::string_view::npos ? std::string_view{} : rest.substr(second + 1);
    const std::string input = B64(header) + "." + B64(payload);
    if (!aSign)
        return input + "." + B64(signature);
    const auto decoded = DecodeJWT(input + ".");
    crypto::Sha2 hash = crypto::Sha2::Sha256;
    if (decoded.Algorithm == jwtHS384)
        hash = crypto::Sha2::Sha384;
    else if (decoded.Algorithm == jwtHS512)
        hash = crypto::Sha2::Sha512;
    return input + "." +
           crypto::Base64UrlEncode(crypto::HmacSha2(hash, crypto::AsBytes(kSecret), crypto::AsBytes(input)));
}

void CheckDecoded(const std::string& aToken, const TqelJWTDecoded& aDecoded)
{
    if (!aDecoded.Ok())
        return;
    Check(aDecoded.Algorithm != jwtUnknown && aDecoded.PayloadJSON != nullptr);
    Check(std::string(aDecoded.SigningInput) + "." + std::string(aDecoded.SignaturePart) == aToken);
    Check(B64(aDecoded.Header) == aDecoded.HeaderPart && B64(aDecoded.Payload) == aDecoded.PayloadPart);
    Check(crypto::Base64UrlEncode(aDecoded.Signature) == aDecoded.SignaturePart);
}

bool IsEngineText(std::string_view aText)
{
    return aText == kJWTCannotLoadPublicKey;
}

void CheckValidate(const std::string& aToken, const TqelJWTDecoded& aDecoded)
{
    std::string header, error, payload;
    try {
        const bool ok = Validator().Validate(aToken, header, error, payload);
        Check(aDecoded.Ok());
        Check(ok == error.empty());
        Check(header == aDecoded.Header && payload == aDecoded.Payload);
    } catch (const TqelWSException& E) {
        Check(aDecoded.Ok() ? IsEngineText(E.what()) : E.what() == aDecoded.Error);
    }
}

void CheckVerdict(const std::string& aToken, const TqelJWTDecoded& aDecoded, bool aSigned)
{
    const std::int64_t before = JWTNow();
    const bool valid = Validator().IsJWTTokenValid(nullptr, aToken);
    const std::int64_t after = JWTNow();
    if (valid) {
        Check(aSigned && aDecoded.Ok() && JWTAlgorithmKind(aDecoded.Algorithm) == jwkHS);
        // "iat" and "nbf" only pass more, "exp" only less as time goes on.
        Check(CheckJWTClaims(*aDecoded.PayloadJSON, {false, true, true}, after).empty());
        Check(CheckJWTClaims(*aDecoded.PayloadJSON, {true, false, false}, before).empty());
    }
    // The header-line form drops trailing blanks and reads one line.
    if (aToken.find_first_of("\r\n") == std::string::npos && !aToken.ends_with(' ') && !aToken.ends_with('\t'))
        Check(Validator().IsJWTTokenValid(nullptr, std::vector<std::string>{"Authorization: Bearer " + aToken}) ==
              valid);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* aData, std::size_t aSize)
{
    if (aSize == 0)
        return 0;
    const std::string_view text(reinterpret_cast<const char*>(aData) + 1, aSize - 1);
    const int mode = aData[0] % 3;
    CheckBase64Url(text);

    const std::string token = mode == 0 ? std::string(text) : Composed(text, mode == 2);
    const TqelJWTDecoded decoded = DecodeJWT(token);
    CheckDecoded(token, decoded);
    CheckValidate(token, decoded);
    CheckVerdict(token, decoded, mode == 2);
    return 0;
}

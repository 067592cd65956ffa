/*
 * Takes compact JSON Web Tokens apart, maps their algorithm names and loads the public keys that
 * signature engines use. DecodeJWT works through the header before it touches the payload, so a
 * token with an unsupported algorithm is refused without its payload being decoded. Signatures and
 * time claims are not checked here: a caller gets the signing input, the signature bytes and the
 * payload object to do that with. LoadKey is separate from decoding and shares one cached key
 * between threads under a lock.
 */
#include "qelHTTP_JWT_Classes.h"

#include "qelBase_Classes.h"

#include "platform/crypto/Base64Url.h"

#include <array>
#include <set>

namespace qel {

std::string JoinPublicKeyLines(const std::vector<std::string>& aLines)
{
    std::string text;
    for (const auto& line : aLines) {
        text += line;
        // PEM needs its BEGIN and END markers on lines of their own, so the line breaks are put
        // back.
        text += '\n';
    }
    return text;
}

// ---------------------------------------------------------------------------------------
// Algorithms

namespace {

// Indexed by TwsJWTAlgorithm, so the order must match the enum. An enumerator added without a name
// here would leave an empty entry, which an empty "alg" would match.
constexpr std::array<std::string_view, jwtUnknown> kAlgorithmNames = {
    "HS256", "HS384", "HS512", "RS256", "RS384", "RS512", "ES256", "ES384", "ES512"};

} // namespace

TwsJWTAlgorithm JWTAlgorithmFromName(std::string_view aName)
{
    // The comparison is case-sensitive: "hs256" and "none" both end as jwtUnknown, which DecodeJWT
    // refuses.
    for (std::size_t i = 0; i < kAlgorithmNames.size(); ++i)
        if (kAlgorithmNames[i] == aName)
            return static_cast<TwsJWTAlgorithm>(i);
    return jwtUnknown;
}

std::string_view JWTAlgorithmName(TwsJWTAlgorithm aAlgorithm)
{
    return aAlgorithm < jwtUnknown ? kAlgorithmNames[aAlgorithm] : std::string_view{};
}

TwsJWTAlgorithmKind JWTAlgorithmKind(TwsJWTAlgorithm aAlgorithm)
{
    // Relies on three algorithms per kind, in the same order as the kinds: jwtRS512 is 5, and 5 /
    // 3 gives 1, jwkRS.
    return aAlgorithm < jwtUnknown ? static_cast<TwsJWTAlgorithmKind>(aAlgorithm / 3) : jwkUnknown;
}

// ---------------------------------------------------------------------------------------
// Decoder

namespace {

// The three parts, or false when the token does not have exactly two dots.
bool SplitParts(std::string_view aToken, TqelJWTDecoded& aOut)
{
    // For "a.b.c" the dots are at 1 and 3, giving "a", "b", "c" and the signing input "a.b". That
    // input is cut from the token rather than rebuilt, because the signature covers those exact
    // characters.
    const auto first = aToken.find('.');
    if (first == std::string_view::npos)
        return false;
    const auto second = aToken.find('.', first + 1);
    if (second == std::string_view::npos || aToken.find('.', second + 1) != std::string_view::npos)
        return false;
    aOut.HeaderPart = aToken.substr(0, first);
    aOut.PayloadPart = aToken.substr(first + 1, second - first - 1);
    aOut.SignaturePart = aToken.substr(second + 1);
    aOut.SigningInput = aToken.substr(0, second);
    return true;
}

bool DecodeText(std::string_view aPart, std::string& aText)
{
    auto bytes = platform::crypto::Base64UrlDecode(aPart);
    if (!bytes)
        return false;
    aText.assign(bytes->begin(), bytes->end());
    return true;
}

// A JSON object as the library reads it; arrays and other texts are refused.
IqelJSON ReadObject(const std::string& aText)
{
    auto json = std::make_shared<TqelJSON>();
    if (!json->Read(aText) || json->IsArray())
        return nullptr;
    return json;
}

// RFC 7515 section 5.2 and RFC 7519 section 4: a name given twice is refused, not read
// first-wins (another reader could take the last one).
bool HasDuplicateNames(const TqelJSON& aObject)
{
    std::set<std::string> names;
    for (const auto& member : aObject.List())
        if (!names.insert(UnescapeJSONString(member->Name())).second)
            return true;
    return false;
}

// RFC 7515 section 4.1.11: extensions named in "crit" must be understood, and this server
// understands none; an empty or malformed "crit" is not allowed either.
bool HasCritical(const TqelJSON& aHeader)
{
    return JWTMember(aHeader, "crit") != nullptr;
}

// "alg" must be a string member; its value is compared as it stands, escapes included.
TwsJWTAlgorithm AlgorithmOf(const TqelJSON& aHeader)
{
    const auto alg = JWTMember(aHeader, "alg");
    if (!alg || alg->JSONType() != qelJSONString)
        return jwtUnknown;
    return JWTAlgorithmFromName(alg->RawValue());
}

// Error is only a view, so aError must be a text that outlives the result, as the fixed constants
// do.
TqelJWTDecoded& Fail(TqelJWTDecoded& aOut, std::string_view aError)
{
    aOut.Error = aError;
    return aOut;
}

} // namespace

IqelObjectJSON JWTMember(const TqelJSON& aObject, std::string_view aName)
{
    for (const auto& member : aObject.List())
        if (UnescapeJSONString(member->Name()) == aName)
            return member;
    return nullptr;
}

TqelJWTDecoded DecodeJWT(std::string_view aToken)
{
    TqelJWTDecoded out;
    if (aToken.size() > kJWTMaxLength)
        return Fail(out, kJWTTooLong);
    if (!SplitParts(aToken, out))
        return Fail(out, kJWTCannotBeSplitted);
    if (!DecodeText(out.HeaderPart, out.Header))
        return Fail(out, kJWTNotBase64Url);
    const auto header = ReadObject(out.Header);
    if (!header)
        return Fail(out, kJWTHeaderNotJSON);
    // Comes before the lookups of "crit" and "alg", because JWTMember returns the first match and
    // would hide a second one.
    if (HasDuplicateNames(*header))
        return Fail(out, kJWTHeaderDuplicate);
    if (HasCritical(*header))
        return Fail(out, kJWTCriticalExtension);
    out.Algorithm = AlgorithmOf(*header);
    if (out.Algorithm == jwtUnknown)
        return Fail(out, kJWTCannotBeValidated);
    if (!DecodeText(out.PayloadPart, out.Payload))
        return Fail(out, kJWTNotBase64Url);
    out.PayloadJSON = ReadObject(out.Payload);
    if (!out.PayloadJSON)
        return Fail(out, kJWTPayloadNotJSON);
    if (HasDuplicateNames(*out.PayloadJSON))
        return Fail(out, kJWTPayloadDuplicate);
    auto signature = platform::crypto::Base64UrlDecode(out.SignaturePart);
    if (!signature)
        return Fail(out, kJWTNotBase64Url);
    out.Signature = std::move(*signature);
    // Ok() now means that the token could be read, not that its signature verifies.
    return out;
}

// ---------------------------------------------------------------------------------------
// Public-key engines

std::shared_ptr<const platform::crypto::PublicKey>
TqelHTTP_JWT_PublicKey_Base::LoadKey(std::string_view aPem, platform::crypto::PublicKeyType aType)
{
    std::shared_ptr<const platform::crypto::PublicKey> key;
    {
        std::lock_guard lock(FLock);
        if (FKey && FPem == aPem)
            key = FKey;
    }
    // The PEM text is parsed outside the lock, so other threads need not wait. Two threads may
    // parse the same text at once, and the later store wins. A failed load throws before the store
    // and leaves the cached key in place.
    if (!key) {
        key = platform::crypto::PublicKey::FromPem(aPem);
        if (!key || key->Type() != aType)
            throw TqelWSException(std::string(kJWTCannotLoadPublicKey));
        std::lock_guard lock(FLock);
        // Text and key change under one lock, so no reader can match the new text to the old key.
        FPem.assign(aPem);
        FKey = key;
    }
    return key;
}

} // namespace qel

#include "qelHTTP_JWT_Claims.h"

#include <charconv>
#include <chrono>
#include <cmath>
#include <optional>

namespace qel {

namespace {

// A NumericDate (RFC 7519 section 2) may have a fraction; the reader keeps a leading "+".
std::optional<double> NumberOf(const IqelObjectJSON& aMember)
{
    if (aMember->JSONType() != qelJSONNumber)
        return std::nullopt;
    std::string_view text = aMember->RawValue();
    if (!text.empty() && text.front() == '+')
        text.remove_prefix(1);
    double value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc{} || end != text.data() + text.size() || !std::isfinite(value))
        return std::nullopt;
    return value;
}

enum class Bound : std::uint8_t { NotBefore, NotAfter };

// True when the claim is absent or aNow lies on its side of it.
bool ClaimHolds(const TqelJSON& aPayload, std::string_view aName, Bound aBound, std::int64_t aNow)
{
    const auto member = JWTMember(aPayload, aName);
    if (!member)
        return true;
    const auto value = NumberOf(member);
    if (!value)
        return false;
    const auto now = static_cast<double>(aNow);
    // RFC 7519 section 4.1.4: the token is refused on or after "exp"; section 4.1.5: taken on or
    // after "nbf".
    return aBound == Bound::NotBefore ? !(now < *value) : now < *value;
}

} // namespace

std::string CheckJWTClaims(const TqelJSON& aPayload, const TqelHTTP_JWT_Validations_Options& aValidations,
                           std::int64_t aNow)
{
    std::string errors;
    if (aValidations.Issued && !ClaimHolds(aPayload, "iat", Bound::NotBefore, aNow))
        errors += kJWTInvalidIat;
    if (aValidations.NotBefore && !ClaimHolds(aPayload, "nbf", Bound::NotBefore, aNow))
        errors += kJWTInvalidNbf;
    if (aValidations.Expiration && !ClaimHolds(aPayload, "exp", Bound::NotAfter, aNow))
        errors += kJWTInvalidExp;
    return errors;
}

std::int64_t JWTNow()
{
    using namespace std::chrono;
    return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

} // namespace qel

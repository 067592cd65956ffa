#pragma once
// Small helpers of the token tests: HS tokens made in the test, a tampered payload, and a
// validator that records what its events saw.
#include "qelHTTP_JWT_Claims.h"
#include "qelHTTP_JWT_Server.h"

#include "platform/crypto/Base64Url.h"
#include "platform/crypto/Digest.h"
#include "platform/crypto/Hmac.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qel::test {

inline std::string B64(std::string_view aText)
{
    return platform::crypto::Base64UrlEncode(platform::crypto::AsBytes(aText));
}

// A token with the given header and payload texts, signed with HMAC-SHA-256/384/512.
inline std::string MintHS(std::string_view aHeader, std::string_view aPayload, std::string_view aSecret,
                          platform::crypto::Sha2 aHash = platform::crypto::Sha2::Sha256)
{
    const std::string input = B64(aHeader) + "." + B64(aPayload);
    const auto mac = platform::crypto::HmacSha2(aHash, platform::crypto::AsBytes(aSecret),
                                                platform::crypto::AsBytes(input));
    return input + "." + platform::crypto::Base64UrlEncode(mac);
}

inline std::string HS256Header()
{
    return R"({"alg":"HS256","typ":"JWT"})";
}

inline std::string ExpiringIn(std::int64_t aSeconds)
{
    return R"({"sub":"alice","exp":)" + std::to_string(JWTNow() + aSeconds) + "}";
}

// The token with one character of its payload part changed so that it still decodes to a
// JSON object: only the signature can tell.
inline std::string TamperPayload(const std::string& aToken)
{
    const auto first = aToken.find('.');
    const auto second = aToken.find('.', first + 1);
    for (std::size_t i = first + 1; i < second; ++i) {
        for (char c : {'A', 'B', 'x', 'y'}) {
            if (aToken[i] == c)
                continue;
            std::string changed = aToken;
            changed[i] = c;
            if (DecodeJWT(changed).Ok())
                return changed;
        }
    }
    ADD_FAILURE() << "no tampered form of " << aToken;
    return aToken;
}

// A validator whose events are recorded.
struct RecordingValidator {
    TqelHTTPComponentServer_JWT Validator;
    std::vector<std::string> Events;
    std::string Error;     // as OnJWTAfterValidateToken saw it
    std::string Exception; // the last text OnJWTException received
    std::string Header, Payload;

    RecordingValidator()
    {
        Validator.SetOnJWTBeforeRequest([this](auto*, TqelWSConnection*, const std::vector<std::string>&, bool&) {
            Events.push_back("BeforeRequest");
        });
        Validator.SetOnJWTBeforeValidateToken([this](auto*, TqelWSConnection*, const std::string&, bool&) {
            Events.push_back("BeforeValidateToken");
        });
        Validator.SetOnJWTBeforeValidateSignature(
            [this](auto*, TqelWSConnection*, const std::string&, const std::string&, std::string&) {
                Events.push_back("BeforeValidateSignature");
            });
        Validator.SetOnJWTAfterValidateToken([this](auto*, TqelWSConnection*, const std::string&,
                                                    const std::string& aHeader, const std::string& aPayload,
                                                    const std::string& aError, bool&) {
            Events.push_back("AfterValidateToken");
            Error = aError;
            Header = aHeader;
            Payload = aPayload;
        });
        Validator.SetOnJWTException([this](auto*, TqelWSConnection*, std::exception_ptr E) {
            Events.push_back("Exception");
            Exception = ExceptionText(E);
        });
    }

    bool Check(const std::string& aToken) { return Validator.IsJWTTokenValid(nullptr, aToken); }
    TqelHTTP_JWT_Server_Options& Options() { return Validator.JWTOptions(); }
};

} // namespace qel::test

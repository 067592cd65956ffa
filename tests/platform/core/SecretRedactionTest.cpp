#include "platform/core/SecretRedaction.h"

#include <gtest/gtest.h>

using qel::platform::core::RedactSecrets;

TEST(SecretRedaction, EachKindOfSecretIsReplaced)
{
    struct Case {
        const char* name;
        std::string in, out;
    } cases[] = {
        {"basic", "Authorization: Basic dXNlcjpwYXNz\r\n", "Authorization: Basic [redacted]\r\n"},
        {"bearer, any case", "authorization:Bearer abc.def\r\n", "authorization:Bearer [redacted]\r\n"},
        {"cookie", "Cookie: a=1; qelsessionid=XYZ\r\n", "Cookie: [redacted]\r\n"},
        {"set-cookie", "Set-Cookie: IDHTTPSESSIONID=S3cr3t; Path=/", "Set-Cookie: [redacted]"},
        {"url credentials", "GET /qel/auth/url/alice/s3cret HTTP/1.1", "GET /qel/auth/url/alice/[redacted] HTTP/1.1"},
        {"url credentials with more path", "GET /qel/auth/url/bob/pw/chat?x=1 HTTP/1.1",
         "GET /qel/auth/url/bob/[redacted]/chat?x=1 HTTP/1.1"},
        {"url credentials without a password", "GET /qel/auth/url/alice HTTP/1.1",
         "GET /qel/auth/url/alice HTTP/1.1"},
        {"session request credentials", "GET /qel/req/auth/session/bob/hunter2 HTTP/1.1",
         "GET /qel/req/auth/session/bob/[redacted] HTTP/1.1"},
        {"one-time session identifier", "GET /qel/auth/session/0123ABCD/chat HTTP/1.1",
         "GET /qel/auth/session/[redacted]/chat HTTP/1.1"},
        {"engine.io sid in a query", "GET /socket.io/?EIO=3&transport=polling&sid=ABCDEF0123 HTTP/1.1",
         "GET /socket.io/?EIO=3&transport=polling&sid=[redacted] HTTP/1.1"},
        {"sid in the open packet", R"(0{"sid":"ABCDEF","upgrades":["websocket"]})",
         R"(0{"sid":"[redacted]","upgrades":["websocket"]})"},
        {"oauth code and state", "GET /cb?code=C0DE&state=keep HTTP/1.1", "GET /cb?code=[redacted]&state=keep HTTP/1.1"},
        {"token answer", R"({"access_token": "AT", "refresh_token":"RT", "token_type":"bearer"})",
         R"({"access_token": "[redacted]", "refresh_token":"[redacted]", "token_type":"bearer"})"},
        {"form password and secret", "client_id=app&client_secret=CS&password=pw",
         "client_id=app&client_secret=[redacted]&password=[redacted]"},
        {"PKCE verifier, not its challenge", "code_verifier=dBjftJeZ4CVP&code_challenge=E9Melhoa2Ow",
         "code_verifier=[redacted]&code_challenge=E9Melhoa2Ow"},
        {"jwt anywhere", "x eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxIn0.c2lnbmF0dXJl y", "x [redacted] y"},
        {"token parameter", "/ws?token=T0K3N", "/ws?token=[redacted]"},
        {"authorization inside another field", "X-Foo: Authorization: Basic dXNlcjpwYXNz\r\n",
         "X-Foo: Authorization: Basic [redacted]\r\n"},
        {"proxy credentials inside another field, after a token", "X-Note: token=T1 Proxy-Authorization: Basic cDpx",
         "X-Note: token=[redacted] Proxy-Authorization: Basic [redacted]"},
        {"cookie inside another field", "X-Copied: cookie: s=abc", "X-Copied: cookie: [redacted]"},
    };
    for (const auto& t : cases)
        EXPECT_EQ(RedactSecrets(t.in), t.out) << t.name;
}

TEST(SecretRedaction, OrdinaryTextStaysAsItIs)
{
    for (const char* text : {"GET /index.html HTTP/1.1\r\nHost: a\r\nAccept: */*\r\n\r\n", "42[\"message\",{\"a\":1}]",
                             "codec=vp8&sidebar=1", "token_type=x", "eyJ alone", "", "\n\n",
                             "X-Authorization-Mode: none", "Cookie-Policy: strict"})
        EXPECT_EQ(RedactSecrets(text), text) << text;
}

#include "platform/http/Authorization.h"

#include "HttpTestWire.h"

#include <gtest/gtest.h>

using namespace qel::platform::http;

TEST(HttpAuthorization, SchemesAndBasicCredentials)
{
    struct Case {
        const char* value;
        const char* scheme;
        const char* params;
        bool exists;
        const char* user;
        const char* password;
    } cases[] = {
        {"Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==", "Basic", "QWxhZGRpbjpvcGVuIHNlc2FtZQ==", true, "Aladdin", "open sesame"},
        {"basic dTpwOng=", "basic", "dTpwOng=", true, "u", "p:x"}, // the first colon splits
        {"Basic Ont9", "Basic", "Ont9", true, "", "{}"},
        {"Basic dXNlcg==", "Basic", "dXNlcg==", false, "", ""},      // no colon
        {"Basic ***", "Basic", "***", false, "", ""},
        {"Basic", "Basic", "", false, "", ""},
        {"Bearer abc.def.ghi", "Bearer", "abc.def.ghi", false, "", ""},
        {"", "", "", false, "", ""},
    };
    for (const auto& c : cases) {
        const Credentials got = ParseAuthorization(c.value);
        EXPECT_EQ(got.Scheme, c.scheme) << c.value;
        EXPECT_EQ(got.Params, c.params) << c.value;
        EXPECT_EQ(got.Exists, c.exists) << c.value;
        EXPECT_EQ(got.Username, c.user) << c.value;
        EXPECT_EQ(got.Password, c.password) << c.value;
    }
}

TEST(HttpAuthorization, ParsedRequestsCarryThem)
{
    const auto result = qel::test::FeedWhole("GET / HTTP/1.1\r\nAuthorization: Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==\r\n\r\n");
    ASSERT_EQ(result.Requests.size(), 1u);
    EXPECT_TRUE(result.Requests[0].Authorization.Exists);
    EXPECT_EQ(result.Requests[0].Authorization.Username, "Aladdin");
}

#include "platform/http/Cookies.h"

#include <gtest/gtest.h>

using namespace qel::platform::http;

TEST(HttpCookies, ParsesEveryCookieHeader)
{
    HeaderList h;
    h.Add("Cookie", "a=1; b = \"two\" ;novalue; =x");
    h.Add("cookie", "IDHTTPSESSIONID=ABC");
    const auto c = ParseCookies(h);
    ASSERT_EQ(c.size(), 3u);
    EXPECT_EQ(c[0].Name, "a");
    EXPECT_EQ(c[1].Value, "two");
    EXPECT_EQ(*FindValue(c, "IDHTTPSESSIONID"), "ABC");
}

TEST(HttpCookies, SetCookieValue)
{
    EXPECT_EQ(SetCookieValue("IDHTTPSESSIONID", "ABC"), "IDHTTPSESSIONID=ABC; Path=/; HttpOnly");
}

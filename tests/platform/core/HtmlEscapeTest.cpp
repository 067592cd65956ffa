#include "platform/core/HtmlEscape.h"

#include <gtest/gtest.h>

using qel::platform::core::EscapeHTML;

TEST(CoreHtmlEscape, MarkupCharactersBecomeReferences)
{
    const struct {
        const char* In;
        const char* Out;
    } cases[] = {
        {"", ""},
        {"plain text", "plain text"},
        {"<script>alert(1)</script>", "&lt;script&gt;alert(1)&lt;/script&gt;"},
        {"\"><img src=x onerror=y>", "&quot;&gt;&lt;img src=x onerror=y&gt;"},
        {"it's", "it&#39;s"},
        {"a&amp;b", "a&amp;amp;b"},
        {"\xC3\xB6", "\xC3\xB6"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(EscapeHTML(c.In), c.Out) << c.In;
}

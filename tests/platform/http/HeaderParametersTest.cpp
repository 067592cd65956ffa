/*
 * Checks how one parameter is read out of a header value: the name matches in any letter case, the
 * first match wins, and a quoted value loses its quotes.
 */
#include "platform/http/HeaderParameters.h"

#include <gtest/gtest.h>

using namespace qel::platform::http;

TEST(HeaderParameters, FirstParameterOfTheNameUnquoted)
{
    struct Case {
        std::string Value;
        std::string Name;
        std::optional<std::string> Expected;
    };
    // The text before the first semicolon is no parameter, so filename=notaparameter gives
    // nullopt, while filename="" gives an empty string. A backslash is dropped only before a quote
    // or another backslash; \d keeps it.
    const Case cases[] = {
        {"multipart/form-data; boundary=abc", "boundary", "abc"},
        {"multipart/form-data; BOUNDARY = abc ", "boundary", "abc"},
        {"form-data; name=\"a;b\"; filename=\"c.txt\"", "filename", "c.txt"},
        {"form-data; name=\"a;b\"; filename=\"c.txt\"", "name", "a;b"},
        {"form-data; filename=\"a\\\"b\\\\c\\d\"", "filename", "a\"b\\c\\d"},
        {"form-data; filename=\"unterminated", "filename", "unterminated"},
        {"form-data; filename=\"\"", "filename", ""},
        {"form-data; filename=one; filename=two", "filename", "one"},
        {"filename=notaparameter", "filename", std::nullopt},
        {"form-data; name=x", "filename", std::nullopt},
        {"form-data; filename", "filename", std::nullopt},
        {"", "filename", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(HeaderParameter(c.Value, c.Name), c.Expected) << c.Value;
}

/*
 * Checks the two steps from an uploaded part to a stored file name. FileNameFromPartHeaders reads
 * the name as the client sent it, path included, and SafeUploadName then cuts it to its last
 * component or gives nothing when that can't be used.
 */
#include "platform/http/UploadFileName.h"

#include <gtest/gtest.h>

using namespace qel::platform::http;

TEST(UploadFileName, TakenFromTheFirstLineWithAFileNameParameter)
{
    // A backslash is dropped only before a quote, so q\"uote.txt gives quote.txt while
    // C:\dir\x.txt keeps its path. A missing parameter and an empty one both give an empty name.
    const std::pair<std::string, std::string> cases[] = {
        {"\r\nContent-Disposition: form-data; name=\"f\"; filename=\"a.txt\"\r\n\r\n", "a.txt"},
        {"\r\nContent-Disposition: form-data; name=\"f\"; filename=\"my report 2024.pdf\"\r\n\r\n",
         "my report 2024.pdf"},
        {"\r\nContent-Disposition: form-data; filename=plain.bin; name=f\r\n\r\n", "plain.bin"},
        {"\r\ncontent-disposition: form-data; FILENAME=\"up.txt\"\r\n\r\n", "up.txt"},
        {"\r\nContent-Disposition: form-data; name=\"f\"; filename=\"semi;colon.txt\"\r\n\r\n", "semi;colon.txt"},
        {"\r\nContent-Disposition: form-data; name=\"f\"; filename=\"q\\\"uote.txt\"\r\n\r\n", "quote.txt"},
        {"\r\nContent-Disposition: form-data; name=\"f\"; filename=\"C:\\dir\\x.txt\"\r\n\r\n", "C:\\dir\\x.txt"},
        {"\r\nContent-Disposition: form-data; name=\"f\"; filename=\"\"\r\n\r\n", ""},
        {"\r\nContent-Disposition: form-data; name=\"f\"\r\n\r\n", ""},
        // A field named like the parameter is not a file name.
        {"\r\nContent-Disposition: form-data; name=\"filename=evil.txt\"\r\n\r\n", ""},
        {"\r\nContent-Type: text/plain\r\nContent-Disposition: form-data; filename=\"second.txt\"\r\n\r\n",
         "second.txt"},
    };
    for (const auto& [headers, name] : cases)
        EXPECT_EQ(FileNameFromPartHeaders(headers), name) << headers;
}

TEST(UploadFileName, ReducedToTheLastComponentOrSkipped)
{
    // Both slashes separate, and the checks apply to what follows the last one: "dir/.." becomes
    // ".." and is skipped, while "..hidden" is an ordinary name. Control characters, more than 255
    // bytes and the endings .qel_ps and .qel_tmp in either case are skipped; UTF-8 bytes pass. The
    // name with a zero byte gives its length, 8, because the string would otherwise stop at "nul".
    const std::pair<std::string, std::optional<std::string>> cases[] = {
        {"a.txt", "a.txt"},
        {"my report 2024.pdf", "my report 2024.pdf"},
        {"dir/sub/a.txt", "a.txt"},
        {"/etc/passwd", "passwd"},
        {"C:\\Users\\x\\photo.jpg", "photo.jpg"},
        {"..\\..\\win.ini", "win.ini"},
        {"../../../tmp/evil", "evil"},
        {"", std::nullopt},
        {".", std::nullopt},
        {"..", std::nullopt},
        {"dir/..", std::nullopt},
        {"dir\\.", std::nullopt},
        {"dir/", std::nullopt},
        {"a\\", std::nullopt},
        {"line\nbreak.txt", std::nullopt},
        {"tab\t.txt", std::nullopt},
        {std::string("nul\0.txt", 8), std::nullopt},
        {"del\x7f.txt", std::nullopt},
        {std::string(255, 'n'), std::string(255, 'n')},
        {std::string(256, 'n'), std::nullopt},
        {"20240101120000123.qel_ps", std::nullopt},
        {"x.QEL_TMP", std::nullopt},
        {"..hidden", "..hidden"},
        {"caf\xc3\xa9.txt", "caf\xc3\xa9.txt"},
    };
    for (const auto& [supplied, stored] : cases)
        EXPECT_EQ(SafeUploadName(supplied), stored) << supplied;
}

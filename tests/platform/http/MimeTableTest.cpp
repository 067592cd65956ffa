/*
 * Checks that a file's type comes from the text after the last dot of its last path component, in
 * any letter case, with application/octet-stream for what the table does not know.
 */
#include "platform/http/MimeTable.h"

#include <gtest/gtest.h>

using namespace qel::platform::http;

TEST(HttpMimeTable, TypesByExtension)
{
    struct Case {
        const char* name;
        const char* type;
    } cases[] = {
        {"index.html", "text/html"},
        {"OLD.HTM", "text/html"},
        {"/srv/www/site.css", "text/css"},
        {"app.js", "text/javascript"},
        {"mod.mjs", "text/javascript"},
        {"data.json", "application/json"},
        {"app.js.map", "application/json"},
        {"notes.txt", "text/plain"},
        {"feed.xml", "application/xml"},
        {"a.png", "image/png"},
        {"a.jpg", "image/jpeg"},
        {"a.JPEG", "image/jpeg"},
        {"a.gif", "image/gif"},
        {"logo.svg", "image/svg+xml"},
        {"favicon.ico", "image/x-icon"},
        {"m.wasm", "application/wasm"},
        {"v.mp4", "video/mp4"},
        {"v.webm", "video/webm"},
        {"f.woff", "font/woff"},
        {"f.woff2", "font/woff2"},
        {"doc.pdf", "application/pdf"},
        {"archive.tar.gz", "application/octet-stream"},
        {"Makefile", "application/octet-stream"},
        {"dir.html/file", "application/octet-stream"},
        {"trailing.", "application/octet-stream"},
        {"", "application/octet-stream"},
    };
    // app.js.map is typed by map, not js, and dir.html/file has no extension since its dot belongs
    // to the folder. An empty name, a trailing dot and the unlisted gz end at the default.
    for (const auto& c : cases)
        EXPECT_EQ(MimeTypeForFile(c.name), c.type) << c.name;
}

/*
 * Runs zq_split_url over a table of URLs and compares the result, the scheme, host, path and file
 * texts, and the port with what each case expects. The port is both input and output: the test
 * puts 80 in, and it stays 80 unless the URL gives digits of its own. A null URL is tried apart
 * from the table.
 */
#include "zqmin/net/zq_url.h"

#include <gtest/gtest.h>

TEST(SplitUrl, PartsOfAUrl) {
    struct Case {
        const char* url;
        bool ok;
        const char* scheme;
        const char* host;
        const char* path;
        const char* file;
        int port;
    } cases[] = {
        {"http://h:8080/dir/a.txt", true, "http", "h", "/dir/a.txt", "a.txt", 8080},
        {"http://h/", true, "http", "h", "/", "", 80},
        {"http://example.org/server.met", true, "http", "example.org", "/server.met", "server.met", 80},
        {"http://h:/x", true, "http", "h", "/x", "x", 80},            // empty port text: unchanged
        {"::http://h/x", true, "http", "h", "/x", "x", 80},           // leading ':' skipped
        {"ftp:h/dir/", true, "ftp", "h", "/dir/", "", 80},
        {"no-scheme-here", false, nullptr, nullptr, nullptr, nullptr, 80},
        {"http://h", false, nullptr, nullptr, nullptr, nullptr, 80},  // no path
        {"http://h:81", false, nullptr, nullptr, nullptr, nullptr, 81},
        {"", false, nullptr, nullptr, nullptr, nullptr, 80},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        zq_str scheme, host, path, file;
        // Set again for each case, or the 8080 of the first would show up in the next.
        int port = 80;
        ASSERT_EQ(zq_split_url(c.url, scheme, host, path, file, port), c.ok);
        EXPECT_EQ(port, c.port);
        // Failing cases have null expected texts, so only the result and the port are compared.
        if (!c.ok) continue;
        EXPECT_STREQ(scheme.c_str(), c.scheme);
        EXPECT_STREQ(host.c_str(), c.host);
        EXPECT_STREQ(path.c_str(), c.path);
        EXPECT_STREQ(file.c_str(), c.file);
    }
    zq_str scheme, host, path, file;
    int port = 80;
    EXPECT_FALSE(zq_split_url(nullptr, scheme, host, path, file, port));
}

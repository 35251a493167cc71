/*
 * Hand-built list bodies go through a temporary file into ServerListFetch::readWholeList, and the
 * tests check which come back as a list. The fixture makes a fresh directory per test. Its read()
 * writes the body there, passes the path on and reduces the result to a number: the entry count,
 * or -1 for a null list.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

#include "server/ExServerList.h"
#include "server/ServerListFetch.h"
#include "server/ServerMeta.h"

namespace {

using Bytes = std::string;

Bytes u32(uint32_t v) { return Bytes{char(v), char(v >> 8), char(v >> 16), char(v >> 24)}; }
Bytes u16(uint16_t v) { return Bytes{char(v), char(v >> 8)}; }
// One entry of a "server.met": address, port, no tags.
Bytes entry(uint32_t ip, uint16_t port) { return u32(ip) + u16(port) + u32(0); }

class WholeListTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/tarnwick-fetch-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
        path = dir + "/tempServer.met";
    }
    void TearDown() override {
        unlink(path.c_str());
        rmdir(dir.c_str());
    }
    // Overwrites the same path on each call, so one case leaves nothing for the next. A list that
    // comes back belongs to the caller: its entries are freed first, then the list.
    int read(const Bytes& body) {
        FILE* f = fopen(path.c_str(), "wb");
        fwrite(body.data(), 1, body.size(), f);
        fclose(f);
        ExServerList* list = ServerListFetch::readWholeList(path.c_str());
        if (!list) return -1;
        int count = list->count();
        list->deleteAll();
        delete list;
        return count;
    }
    std::string dir, path;
};

TEST_F(WholeListTest, OnlyABodyThatIsAListFromFirstByteToLastIsTaken) {
    // One marker byte, four count bytes and two 10-byte entries make 25 bytes. Dropping three
    // leaves only one byte of the last entry's tag count.
    Bytes two = Bytes{0x0E} + u32(2) + entry(0x0100000A, 4661) + entry(0x0200000A, 4661);
    struct Case {
        const char* label;
        Bytes body;
        int count;  // -1: refused
    } cases[] = {
        {"two servers", two, 2},
        {"no servers", Bytes{0x0E} + u32(0), 0},
        {"empty body", "", -1},
        {"an HTML page", "<html><body>Not here</body></html>", -1},
        {"count beyond the body", Bytes{0x0E} + u32(1000) + entry(0x0100000A, 4661), -1},
        {"cut short", two.substr(0, two.size() - 3), -1},
        {"bytes after the list", two + "x", -1},
        {"another marker", Bytes{0x0F} + u32(0), -1},
    };
    for (const Case& c : cases) EXPECT_EQ(read(c.body), c.count) << c.label;
    unlink(path.c_str());
    EXPECT_EQ(ServerListFetch::readWholeList(path.c_str()), nullptr);
}

}  // namespace

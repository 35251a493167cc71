/*
 * Checks how FileLink::parse turns a typed link line into a kind with its values, or into an error
 * kind with its text. The tests build a line, mostly with fileLink, parse it and compare the
 * fields that belong to the kind found. They cover decoding of names, the limits of size, hash and
 * port, the reduction of names that contain paths, and the splitting at '|'. They share nothing
 * but the constant hash, so their order doesn't matter.
 */
#include <gtest/gtest.h>


#include "net/IPUtil.h"
#include "transfer/FileLink.h"

namespace {

// Has both lowercase and uppercase digits, so the tests also show that either case is accepted.
const char* const HASH = "0123456789abcdef0123456789ABCDEF";

std::string fileLink(const char* name, const char* size, const char* hash) {
    return std::string("dllink trwk://|file|") + name + "|" + size + "|" + hash + "|";
}

TEST(FileLinkTest, FileLinkGivesDecodedNameSizeAndHash) {
    // In the name '+' stands for a space and %21 for '!'.
    FileLink link = FileLink::parse(fileLink("My+Song%21.mp3", "4096", HASH).c_str());
    ASSERT_EQ(link.kind, FileLink::FILE);
    EXPECT_STREQ(link.name.c_str(), "My Song!.mp3");
    EXPECT_EQ(link.size, 4096u);
    UniqueID expected;
    ASSERT_TRUE(expected.fromHex(HASH));
    EXPECT_TRUE(link.hash == expected);
}

TEST(FileLinkTest, ErrorsAndTheirTexts) {
    struct Case {
        std::string line;
        FileLink::Kind kind;
        const char* text;
    };
    const char* invalid = "This is not a valid trwk-link.";
    const char* zero = "Invalid trwk-link with 0 size.";
    const char* badHash = "Invalid hash in trwk-link.";
    // Text that isn't a number counts as size 0, while a negative or too large size makes the
    // whole link invalid. The bad hashes have 31 digits, 33 digits, and 32 with a 'G' among them.
    const Case cases[] = {
        {"", FileLink::NOTHING, nullptr},
        {"|||", FileLink::NOTHING, nullptr},
        {"dllink", FileLink::INVALID, invalid},
        {"dllink trwk://|", FileLink::INVALID, invalid},
        {"dllink trwk://|file|a.mp3|100|", FileLink::INVALID, invalid},
        {"dllink trwk://|mirror|a|b|c|", FileLink::INVALID, invalid},
        {fileLink("a.mp3", "0", HASH), FileLink::ZERO_SIZE, zero},
        {fileLink("a.mp3", "abc", HASH), FileLink::ZERO_SIZE, zero},
        // A size no u32 can hold is refused rather than wrapped.
        {fileLink("a.mp3", "4294967296", HASH), FileLink::INVALID, invalid},
        {fileLink("a.mp3", "-5", HASH), FileLink::INVALID, invalid},
        {fileLink("a.mp3", "100", "0123456789abcdef0123456789ABCDE"), FileLink::BAD_HASH, badHash},
        {fileLink("a.mp3", "100", "0123456789abcdef0123456789ABCDEF0"), FileLink::BAD_HASH, badHash},
        {fileLink("a.mp3", "100", "0123456789abcdef0123456789ABCDEG"), FileLink::BAD_HASH, badHash},
        {"dllink trwk://|server|10.1.2.3|0|", FileLink::INVALID, invalid},
        {"dllink trwk://|server|10.1.2.3|70000|", FileLink::INVALID, invalid},
        {"dllink trwk://|server|host.example|4661|", FileLink::INVALID, invalid},
        {"dllink trwk://|server|10.1.2.3|", FileLink::INVALID, invalid},
    };
    for (const Case& c : cases) {
        FileLink link = FileLink::parse(c.line.c_str());
        EXPECT_EQ(link.kind, c.kind) << c.line;
        if (c.text)
            EXPECT_STREQ(link.errorText(), c.text) << c.line;
        else
            EXPECT_EQ(link.errorText(), nullptr) << c.line;
    }
}

TEST(FileLinkTest, LargestSizeIsAccepted) {
    // 4294967295 is 2^32 - 1, the last value that fits; one more is refused in the table above.
    FileLink link = FileLink::parse(fileLink("big", "4294967295", HASH).c_str());
    ASSERT_EQ(link.kind, FileLink::FILE);
    EXPECT_EQ(link.size, 4294967295u);
}

TEST(FileLinkTest, NameFromOutsideIsReducedToALastComponent) {
    // The path is cut after decoding, so an encoded slash or backslash separates too. A last
    // component of ".." becomes "__", and a leading %00 leaves just "_" with "hidden" gone.
    const struct {
        const char* typed;
        const char* kept;
    } cases[] = {
        {"..%2F..%2Fetc%2Fpasswd", "passwd"},
        {"a%2F..", "__"},
        {"%2E%2E", "__"},
        {"dir%5Cfile.txt", "file.txt"},
        {"%00hidden", "_"},
    };
    for (const auto& c : cases) {
        FileLink link = FileLink::parse(fileLink(c.typed, "10", HASH).c_str());
        ASSERT_EQ(link.kind, FileLink::FILE) << c.typed;
        EXPECT_STREQ(link.name.c_str(), c.kept) << c.typed;
    }
}

TEST(FileLinkTest, ServerLink) {
    FileLink link = FileLink::parse("dllink trwk://|server|10.1.2.3|4661|");
    ASSERT_EQ(link.kind, FileLink::SERVER);
    EXPECT_EQ(link.ip, parseIP("10.1.2.3"));
    EXPECT_EQ(link.port, 4661);
}

// The line splits into x, file, n, 7 and the hash. The first piece is x here, so its text isn't
// what makes a link valid.
TEST(FileLinkTest, EmptyPiecesAreSkipped) {
    // As strtok reads it: "||" is one separator.
    FileLink link = FileLink::parse((std::string("x||file||n||7||") + HASH + "|").c_str());
    ASSERT_EQ(link.kind, FileLink::FILE);
    EXPECT_STREQ(link.name.c_str(), "n");
    EXPECT_EQ(link.size, 7u);
}

}  // namespace

/*
 * Checks text helpers, file name reducers and the ini reader against inputs with known results.
 * The table tests run one function over their rows; a failing row is named in the message and the
 * remaining rows still run. The ini tests load text into an IniFile, from a file in a temporary
 * directory or from a memory file, and then ask it for values by section and key. Null input is
 * tried beside the tables and has to be accepted without a crash.
 */
#include <gtest/gtest.h>

#include <cfloat>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

#include "common/text/IniFile.h"
#include "common/text/SafeFileName.h"
#include "common/text/TextUtil.h"
#include "zqmin/file/zq_file.h"

// Cut at 4 bytes: a character that the limit would split goes whole; bytes
// that are no UTF-8 character are cut at the limit.
TEST(TextUtil, WholeCharactersWithin) {
    // Both numbers count bytes, not characters. With "abc" before a two-byte character, a limit of
    // 4 falls inside that character, so 3 bytes are kept; with "ab" before it, the character ends
    // at byte 4 and stays.
    struct Case {
        const char* text;
        size_t limit, kept;
    } cases[] = {
        {"abcdef", 4, 4},                  {"abc", 4, 3},
        {"abc\xC3\xA9", 4, 3},              // é split after its lead byte
        {"ab\xC3\xA9z", 4, 4},              // é ends at the limit
        {"a\xE2\x82\xACz", 3, 1},           // € split after two of its three bytes
        {"a\xE2\x82\xACz", 4, 4},           {"\xF0\x9F\x98\x80x", 3, 0},  // a four-byte character
        {"\xF0\x9F\x98\x80x", 4, 4},        {"abc\x80\x80", 4, 4},         // stray continuation bytes
        {"\x80\x80\x80\x80\x80\x80", 4, 4}, {"ab\xE9\xE9\xE9", 4, 4},     // Latin-1
        {"\xC3\xA9", 0, 0},                 {"", 4, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        SCOPED_TRACE(c.limit);
        EXPECT_EQ(wholeCharactersWithin(c.text, c.limit), c.kept);
    }
    EXPECT_EQ(wholeCharactersWithin(nullptr, 4), 0u);
}

// An escape needs two characters after the percent sign, so "%4" at the end stays as it is.
// Characters that are no hex digits still use up the escape: "%zz" becomes a zero byte, which ends
// the text and leaves it empty. Decoded output is not decoded again: "%2541" gives "%41", not "A".
TEST(TextUtil, UrlDecode) {
    struct Case {
        const char* in;
        std::string out;
    } cases[] = {
        {"a+b%20c", "a b c"}, {"100%", "100%"}, {"x%4", "x%4"},   {"%41%42", "AB"},
        {"%4", "%4"},         {"%", "%"},       {"%2541", "%41"}, {"%4g", "\x04"}  /* both characters go */,
        {"%zz", ""},          {"a%00b", "a"},   {"", ""},         {"%e4%bd%a0", "\xe4\xbd\xa0"},
        {"a+%2B+b", "a + b"}, {"+%4", " %4"},   {"%41+", "A "},   {"%2+z", "\x02z"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.in);
        // Decoding writes over its input, so each row works on its own copy.
        std::string buffer = c.in;
        urlDecode(buffer.data());
        // The decoder cannot shorten the std::string itself; c_str() reads up to the zero byte
        // that ends the decoded text.
        EXPECT_EQ(std::string(buffer.c_str()), c.out);
    }
    urlDecode(nullptr);

    // A long text of escapes decodes in one pass.
    std::string many;
    for (int i = 0; i < 100000; ++i) many += "%41";
    urlDecode(many.data());
    EXPECT_EQ(std::string(many.c_str()), std::string(100000, 'A'));
}

TEST(TextUtil, FormatSize) {
    // The unit changes just above 1000, 1000000 and 1000000000, while the division uses powers of
    // 1024. So 1000 is printed plainly, but 1001 becomes 1001 / 1024 = 0.98K, and 1000000 is still
    // 976.56K. Negative values get no unit, however large.
    struct Case {
        int64_t value;
        const char* text;
    } cases[] = {
        {1000, "1000"},         {2048, "2.00K"},   {3145728, "3.00M"},        {-5, "-5"},
        {0, "0"},               {1001, "0.98K"},   {1000000, "976.56K"},      {1000000000, "953.67M"},
        {2147483648, "2.00G"},  {5000000000, "4.66G"}, {-3000000000LL, "-3000000000"},
    };
    for (const Case& c : cases) EXPECT_STREQ(formatSize(c.value).c_str(), c.text) << c.value;
}

// A unit letter multiplies the number before it: "1.5M" is 1.5 * 1048576 = 1572864. Without a
// number the result is 0, even if a unit letter is there, as in "mega".
TEST(TextUtil, ParseSizeAndMinutes) {
    EXPECT_FLOAT_EQ(parseSize("1.5M"), 1572864.0f);
    EXPECT_FLOAT_EQ(parseSize(" 2k"), 2048.0f);
    EXPECT_FLOAT_EQ(parseSize("1 gig"), 1073741824.0f);
    EXPECT_FLOAT_EQ(parseSize("12"), 12.0f);
    EXPECT_FLOAT_EQ(parseSize("mega"), 0.0f);
    EXPECT_FLOAT_EQ(parseMinutes("2h"), 120.0f);
    EXPECT_FLOAT_EQ(parseMinutes("90"), 90.0f);
    EXPECT_FLOAT_EQ(parseMinutes("5m"), 5.0f);
    EXPECT_FLOAT_EQ(parseMinutes("1hm"), 1.0f);  // 'm' wins

    // Typed nonsense never gives a NaN or an infinity.
    EXPECT_EQ(parseSize("nan"), 0.0f);
    EXPECT_EQ(parseMinutes("-nan h"), 0.0f);
    EXPECT_EQ(parseSize("1e39"), FLT_MAX);
    EXPECT_EQ(parseSize("inf"), FLT_MAX);
    EXPECT_EQ(parseSize("-1e300"), -FLT_MAX);
    // The limit has to hold after the unit is applied: 1e30 fits a float, but 1e30 * 2^30 is about
    // 1.07e39 and does not.
    EXPECT_EQ(parseSize("1e30g"), FLT_MAX);
    EXPECT_EQ(parseMinutes("3e38h"), FLT_MAX);
    EXPECT_EQ(parseSize(nullptr), 0.0f);
}

TEST(TextUtil, ConsoleTextShowsControlCharactersAsQuestionMarks) {
    struct Case { const char* in; const char* out; };
    const Case cases[] = {
        {"plain name.mp3", "plain name.mp3"},
        {"forged\r\n> line", "forged?" "?> line"},
        {"\x1b[2Jbell\x07\x7f", "?[2Jbell??"},
        {"tab\there", "tab?here"},
        {"", ""},
        {"caf\xc3\xa9", "caf\xc3\xa9"},  // UTF-8 bytes pass untouched
        {"\xe2\x82\xac \xf0\x9f\x98\x80 \xef\xbf\xbd", "\xe2\x82\xac \xf0\x9f\x98\x80 \xef\xbf\xbd"},
        // 8-bit controls: raw, then as UTF-8 (U+009B, U+0085, U+0080), one '?' each.
        {"a\x9b" "2Jb\x85" "c\x80\x9f", "a?2Jb?c??"},
        {"a\xc2\x9b" "2Jb\xc2\x85" "c\xc2\x80\xc2\x9f", "a?2Jb?c??"},
        {"\xc2\xa0nbsp", "\xc2\xa0nbsp"},  // U+00A0 is the first printable one
        // Malformed UTF-8: stray, cut short, overlong, surrogate, past U+10FFFF.
        {"\xff\xfename", "??name"},
        {"end\xc3", "end?"},
        {"\xe2\x82x", "??x"},
        {"\xc0\xaf\xe0\x80\xaf", "?????"},
        {"\xed\xa0\x80", "???"},
        {"\xf4\x90\x80\x80", "????"},
    };
    for (const Case& c : cases) EXPECT_STREQ(consoleText(c.in).c_str(), c.out) << c.in;
    EXPECT_STREQ(consoleText(nullptr).c_str(), "");
}

TEST(SafeFileNameTest, ReducesToOneSafeComponent) {
    // What stands before the last slash or backslash is dropped first, and the rest is judged
    // alone, so "a/.." is treated like "..". An empty rest becomes "_", and the dots of "." and
    // ".." are replaced because those names mean directories; "..." is an ordinary name and stays.
    struct Case {
        std::string in;
        const char* out;
    } cases[] = {
        {"song.mp3", "song.mp3"},
        {"../../etc/passwd", "passwd"},
        {"..\\..\\boot.ini", "boot.ini"},
        {"/abs/path/x", "x"},
        {"dir/", "_"},
        {".", "_"},
        {"..", "__"},
        {"a/..", "__"},
        {"", "_"},
        {"c:evil", "c_evil"},
        {"tab\there\nnew\x7f", "tab_here_new_"},
        {std::string("nul\0byte", 8), "nul_byte"},
        {"...", "..."},
        {"\xe4\xbd\xa0.txt", "\xe4\xbd\xa0.txt"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.in);
        // The length is passed so that a zero byte inside the name is seen and replaced instead of
        // ending it.
        EXPECT_STREQ(safeFileName(c.in.data(), int(c.in.size())).c_str(), c.out);
    }
    EXPECT_STREQ(safeFileName("a/b").c_str(), "b");
    EXPECT_STREQ(safeFileName(nullptr).c_str(), "_");
}

TEST(TextUtilTest, ALongFileNameKeepsItsExtensionWhenCut) {
    const std::string e = "\xC3\xA9";  // a character of two bytes
    // The extension is taken off the limit first and the stem gets what is left: "longer-name.bin"
    // within 10 bytes keeps the 4 of ".bin" and 6 of the stem, giving "longer.bin". Only the last
    // extension counts, so "archive.tar.gz" loses ".tar". Sixteen characters after the dot are
    // still kept as an extension; the rows with eighteen are cut like plain text.
    const struct {
        std::string name;
        size_t limit;
        std::string kept;
    } cases[] = {
        {"short.bin", 10, "short.bin"},
        {"exactly.bin", 11, "exactly.bin"},
        {"longer-name.bin", 10, "longer.bin"},
        {"archive.tar.gz", 10, "archive.gz"},
        // No extension worth keeping: the first bytes.
        {"no-extension-at-all", 10, "no-extensi"},
        {".hidden-file-name", 10, ".hidden-fi"},
        {"name.an-extension-of-17", 20, "name.an-extension-of"},
        {"name.an-extension-16", 20, "name.an-extension-16"},
        {"n.an-extension-of-16", 18, "n.an-extension-of-"},
        {"ab.0123456789abcdef", 18, "a.0123456789abcdef"},
        // A cut never splits a character, of the stem or of the whole.
        {"aaa" + e + e + ".bin", 9, "aaa" + e + ".bin"},
        {"aaaaaaaa" + e + e, 9, "aaaaaaaa"},
    };
    for (const auto& c : cases) EXPECT_EQ(std::string(fileNameWithin(c.name.c_str(), c.limit).c_str()), c.kept) << c.name;
    EXPECT_STREQ(fileNameWithin(nullptr, 10).c_str(), "");
}

namespace {

// Gives each ini test a new directory of its own, removed with its contents afterwards, so tests
// running side by side cannot meet in the same file.
class IniFixture : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the X characters in place, so this must be a writable array and not a
        // pointer to a literal.
        char pattern[] = "/tmp/tw-ini-XXXXXX";
        dir = mkdtemp(pattern);
    }
    void TearDown() override { std::system(("rm -rf '" + dir + "'").c_str()); }
    // Returns the path for load(). Another call within one test replaces the former content, since
    // the name is fixed.
    std::string write(const std::string& content) {
        std::string path = dir + "/test.ini";
        FILE* f = std::fopen(path.c_str(), "wb");
        std::fwrite(content.data(), 1, content.size(), f);
        std::fclose(f);
        return path;
    }
    std::string dir;
};

}  // namespace

TEST_F(IniFixture, SectionsKeysAndLookups) {
    IniFile ini;
    // Keys before the first header belong to the section with the empty name. A header's name runs
    // to the last bracket, so "[a]b]" is "a]b", and a key ends at the first equals sign. "[broken"
    // lacks its closing bracket and opens no section, which leaves "after" in Main.
    ASSERT_TRUE(ini.load(write("top=1\r\n"
                               "; comment=no\n"
                               "[a]b]\n"
                               "Name=first=second\n"
                               "[Main]\n"
                               "count=42xyz\n"
                               "bad=abc\n"
                               "flag=TRUE\n"
                               "off=yes\n"
                               "noequals\n"
                               "[broken\n"
                               "after=still main\n"
                               "[main]\n"
                               "hidden=1\n"
                               "[list[2]]\n"
                               "item[3]=x\n"
                               "[list[1]]\n"
                               "n=5\n"
                               "[last]")
                             .c_str()));
    zq_str s;
    EXPECT_TRUE(ini.getString("", "top", s));
    EXPECT_STREQ(s.c_str(), "1");
    EXPECT_TRUE(ini.getString("a]b", "name", s));
    EXPECT_STREQ(s.c_str(), "first=second");
    EXPECT_TRUE(ini.getString("MAIN", "after", s));
    EXPECT_STREQ(s.c_str(), "still main");
    EXPECT_FALSE(ini.getString("main", "hidden", s));  // only the first [main] is searched
    EXPECT_FALSE(ini.getString("", "; comment", s));
    EXPECT_FALSE(ini.getString("main", "noequals", s));

    int n = -1;
    EXPECT_TRUE(ini.getInt("main", "count", n));
    EXPECT_EQ(n, 42);
    // The return value tells whether the key exists, not whether its text is a number: "abc" is
    // found and reads as 0.
    EXPECT_TRUE(ini.getInt("main", "bad", n));
    EXPECT_EQ(n, 0);
    // Set to a value the file does not hold, to show that a failed lookup leaves the caller's
    // default alone.
    n = -1;
    EXPECT_FALSE(ini.getInt("main", "absent", n));
    EXPECT_EQ(n, -1);

    bool b = false;
    EXPECT_TRUE(ini.getBool("main", "flag", b));
    EXPECT_TRUE(b);
    // Again found, but "yes" does not count as true.
    EXPECT_TRUE(ini.getBool("main", "off", b));
    EXPECT_FALSE(b);

    // An index is part of the name in the file: section "list" with 2 and key "item" with 3 look
    // for "item[3]" under "list[2]".
    EXPECT_TRUE(ini.getStringBothIndex("list", 2, "item", 3, s));
    EXPECT_STREQ(s.c_str(), "x");
    EXPECT_TRUE(ini.getStringSectionIndex("list", 2, "ITEM[3]", s));
    EXPECT_TRUE(ini.getStringKeyIndex("list[2]", "item", 3, s));
    EXPECT_TRUE(ini.getIntSectionIndex("list", 1, "n", n));
    EXPECT_EQ(n, 5);
    // Fails because the file has no plain "list" section; the next call finds "list[1]", but no
    // key "n[0]" in it.
    EXPECT_FALSE(ini.getIntKeyIndex("list", "n", 1, n));
    EXPECT_FALSE(ini.getBoolBothIndex("list", 1, "n", 0, b));
}

TEST(IniFileTest, ReadsFromAStream) {
    std::string text = "[s]\nk=v\n[t]\r\nn=-12\n";
    zq_ram_file_class file(text.data(), int(text.size()), 0);
    IniFile ini;
    ini.loadFrom(&file);
    // Loading from null must not discard what was read before; the lookups below still find it.
    ini.loadFrom(nullptr);
    zq_str s;
    EXPECT_TRUE(ini.getString("S", "K", s));
    EXPECT_STREQ(s.c_str(), "v");
    int n = 0;
    EXPECT_TRUE(ini.getInt("t", "n", n));
    EXPECT_EQ(n, -12);
}

TEST_F(IniFixture, MissingFileAndLongLines) {
    IniFile ini;
    EXPECT_FALSE(ini.load((dir + "/absent.ini").c_str()));
    // A line longer than a read is taken in pieces; the second piece is a line
    // of its own.
    std::string longLine = "k=" + std::string(1021, 'v') + "x=tail\n";
    // "k=" and 1021 letters make 1023 bytes, which is what one read takes; "x=tail" then starts
    // the next piece and is found as a key.
    ASSERT_TRUE(ini.load(write(longLine).c_str()));
    zq_str s;
    EXPECT_TRUE(ini.getString("", "k", s));
    EXPECT_EQ(s.length(), 1021);
    EXPECT_TRUE(ini.getString("", "x", s));
    EXPECT_STREQ(s.c_str(), "tail");
}

/*
 * Pins down the behaviour of zq_str and of the plain C string functions, above all at the edges:
 * null against empty text, sources that lie inside the destination, size limits and end-of-text
 * results. Null is a value of its own here: a zq_str can hold it, it differs from "" in
 * comparisons, and several plain functions accept it. Many tests are tables of inputs and expected
 * results, so a new edge case is one more row. Buffers that zq_strdup and zq_strndup hand back
 * belong to the caller and are released with zq_free.
 */
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "zqmin/memory/zq_memory.h"
#include "zqmin/string/zq_str.h"

namespace {

// Gives the null the type const char*, so the calls below select their overload by that type and
// not by a bare nullptr.
const char* const null_text = nullptr;

TEST(ZqStr, ConstructionAndCopies) {
    zq_str empty;
    // Default construction gives real, empty text, while construction from null keeps the null.
    // is_empty is true for both, so only c_str tells them apart.
    ASSERT_NE(empty.c_str(), nullptr);
    EXPECT_STREQ(empty.c_str(), "");
    EXPECT_TRUE(empty.is_empty());

    zq_str none(null_text);
    EXPECT_EQ(none.c_str(), nullptr);
    EXPECT_TRUE(none.is_empty());
    zq_str none_copy(none);
    EXPECT_EQ(none_copy.c_str(), nullptr);

    zq_str name("name");
    zq_str copy(name);
    EXPECT_NE(copy.c_str(), name.c_str());  // never shared
    EXPECT_EQ(copy, name);
    copy[0] = 'N';
    EXPECT_STREQ(name.c_str(), "name");
    EXPECT_EQ(name.length(), 4);

    zq_str moved(std::move(copy));
    EXPECT_STREQ(moved.c_str(), "Name");
}

TEST(ZqStr, AssignmentIncludingItsOwnText) {
    zq_str text("abcdef");
    // The source lies inside the buffer being replaced, so the assignment must copy "cdef" before
    // it releases or overwrites the old text.
    text = text.c_str() + 2;
    EXPECT_STREQ(text.c_str(), "cdef");
    zq_str& same = text;  // itself, under another name
    text = same;
    EXPECT_STREQ(text.c_str(), "cdef");
    text = null_text;
    EXPECT_EQ(text.c_str(), nullptr);
    zq_str other("x");
    text = other;
    EXPECT_STREQ(text.c_str(), "x");
    // Leaves null behind, not an empty string.
    text.free_text();
    EXPECT_EQ(text.c_str(), nullptr);
}

TEST(ZqStr, ComparisonsWithNull) {
    zq_str none(null_text);
    zq_str other_none(null_text);
    zq_str empty("");
    EXPECT_TRUE(none == other_none);
    EXPECT_TRUE(none == null_text);
    // Null equals only null. Code that wants to treat null and "" alike has to use is_empty.
    EXPECT_FALSE(none == empty);
    EXPECT_TRUE(none != empty);
    EXPECT_TRUE(empty == "");
    EXPECT_TRUE(zq_str("abc") == "abc");
    EXPECT_TRUE(zq_str("abc") != "abd");
}

TEST(ZqStr, AppendTruncateAndCase) {
    zq_str text("ab");
    text.append("cd");
    EXPECT_STREQ(text.c_str(), "abcd");
    text.append(null_text);
    EXPECT_STREQ(text.c_str(), "abcd");
    // The second argument limits how many characters are taken, so only "ef" is added.
    text.append("efgh", 2);
    EXPECT_STREQ(text.c_str(), "abcdef");
    text.append(text.c_str());  // appending its own text
    EXPECT_STREQ(text.c_str(), "abcdefabcdef");

    zq_str none(null_text);
    // Appending to null text behaves like appending to an empty string.
    none.append("x");
    EXPECT_STREQ(none.c_str(), "x");

    text.truncate(3);
    EXPECT_STREQ(text.c_str(), "abc");
    // Truncating can only shorten: the current length, a greater one and a negative one all leave
    // "abc" as it is.
    text.truncate(3);
    text.truncate(10);
    text.truncate(-1);
    EXPECT_STREQ(text.c_str(), "abc");
    text.truncate(0);
    EXPECT_STREQ(text.c_str(), "");

    zq_str mixed("MiXeD 123 \xC4");
    // Only the ASCII letters change; the byte 0xC4 must come through untouched whatever the sign
    // of char.
    mixed.to_lower();
    EXPECT_STREQ(mixed.c_str(), "mixed 123 \xC4");
}

TEST(ZqStr, ReplaceCharAndReplaceAll) {
    zq_str path("a\\b\\c");
    EXPECT_EQ(path.replace_char('\\', '/'), 2);
    EXPECT_STREQ(path.c_str(), "a/b/c");
    // Replacing a character by itself counts as no change, and searching for 0 finds nothing, so
    // the terminator cannot be overwritten.
    EXPECT_EQ(path.replace_char('/', '/'), 0);
    EXPECT_EQ(path.replace_char(0, 'x'), 0);

    struct Case {
        const char* text;
        const char* search;
        const char* replacement;
        int count;
        const char* expected;
    };
    // Matches are taken from left to right without overlap, so "aaaa" holds "aa" twice and not
    // three times. The result may be longer or shorter than the text, and an empty search string
    // matches nothing.
    const Case cases[] = {
        {"aaa", "a", "bb", 3, "bbbbbb"},
        {"aaaa", "aa", "b", 2, "bb"},
        {"hello world", "o", "", 2, "hell wrld"},
        {"hello", "xyz", "q", 0, "hello"},
        {"%20a%20", "%20", " ", 2, " a "},
        {"abc", "", "x", 0, "abc"},
    };
    for (const Case& c : cases) {
        zq_str text(c.text);
        EXPECT_EQ(text.replace_all(c.search, c.replacement), c.count) << c.text;
        EXPECT_STREQ(text.c_str(), c.expected) << c.text;
    }
    zq_str none(null_text);
    EXPECT_EQ(none.replace_all("a", "b"), 0);
}

TEST(PlainText, Compare) {
    struct Case {
        const char* a;
        const char* b;
        int strcmp_result;
        int stricmp_result;
    };
    // Results are exactly -1, 0 or 1, and null sorts before "". Case can turn the order round: 'a'
    // (97) is above 'A' (65), so "abc" sorts after "ABD", but without case 'c' against 'd' decides
    // and the result is -1.
    const Case cases[] = {
        {nullptr, nullptr, 0, 0},
        {nullptr, "", -1, -1},
        {"", nullptr, 1, 1},
        {"", "", 0, 0},
        {"abc", "abd", -1, -1},
        {"abd", "abc", 1, 1},
        {"ab", "abc", -1, -1},
        {"abc", "ab", 1, 1},
        {"ABC", "abc", -1, 0},
        {"abc", "ABD", 1, -1},
        // Characters compare as signed bytes: 0x80 sorts before 'a'.
        {"\x80", "a", -1, -1},
        // A prefix sorts first even against a negative character.
        {"ab", "ab\x80", -1, -1},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(zq_strcmp(c.a, c.b), c.strcmp_result) << (c.a ? c.a : "null") << " " << (c.b ? c.b : "null");
        EXPECT_EQ(zq_stricmp(c.a, c.b), c.stricmp_result) << (c.a ? c.a : "null") << " " << (c.b ? c.b : "null");
    }
}

TEST(PlainText, LengthCopyAndDuplicate) {
    EXPECT_EQ(zq_strlen(nullptr), 0);
    EXPECT_EQ(zq_strlen("abc"), 3);

    char buffer[8];
    // The size counts the terminator, so 4 leaves room for three characters.
    EXPECT_STREQ(zq_strncpy(buffer, "abcdefghij", 4), "abc");
    EXPECT_STREQ(zq_strncpy(buffer, "ab", 8), "ab");
    EXPECT_STREQ(zq_strncpy(buffer, nullptr, 8), "");
    EXPECT_STREQ(zq_strcpy(buffer, "xy"), "xy");
    EXPECT_STREQ(zq_strcat(buffer, "z"), "xyz");
    EXPECT_STREQ(zq_strcat(buffer, nullptr), "xyz");

    EXPECT_EQ(zq_strdup(nullptr), nullptr);
    char* copy = zq_strdup("dup");
    EXPECT_STREQ(copy, "dup");
    zq_free(copy);

    char* part = nullptr;
    // Here the count leaves out the terminator: 3 gives three characters, unlike zq_strncpy above.
    // A count beyond the end, as in the next call, stops at the end of the text.
    zq_strndup(part, "abcdef", 3);
    EXPECT_STREQ(part, "abc");
    zq_free(part);
    zq_strndup(part, "ab", 5);
    EXPECT_STREQ(part, "ab");
    zq_free(part);
}

TEST(PlainText, Atoi) {
    struct Case {
        const char* text;
        int value;
    };
    // Parsing stops at the first character that is not a digit. Only a leading '-' is accepted, so
    // a space or '+' in front gives 0. The lowest int is written as a subtraction because
    // 2147483648 does not fit in an int.
    const Case cases[] = {
        {"0", 0},          {"42", 42},       {"-12x", -12},   {"+5", 0},
        {" 7", 0},         {"", 0},          {"-", 0},        {"abc", 0},
        {"2147483647", 2147483647},          {"-2147483648", -2147483647 - 1},
        {"12 34", 12},     {"007", 7},
    };
    for (const Case& c : cases) EXPECT_EQ(zq_atoi(c.text), c.value) << c.text;
    EXPECT_EQ(zq_atoi(nullptr), 0);
    // An over-long number wraps without undefined behaviour.
    (void)zq_atoi("99999999999999999999");
}

TEST(PlainText, Searches) {
    const char* text = "Hello World";
    EXPECT_EQ(zq_strstr(text, "World"), text + 6);
    EXPECT_EQ(zq_strstr(text, "world"), nullptr);
    // An empty pattern matches at the start of a text, but in an empty text even that gives null.
    EXPECT_EQ(zq_strstr(text, ""), text);
    EXPECT_EQ(zq_strstr("", ""), nullptr);
    EXPECT_EQ(zq_strstr(nullptr, "a"), nullptr);
    const char* repeated = "aaab";
    // The match starts inside a failed attempt: "aab" fails at offset 0 on the third character,
    // and the search must then try offset 1 and not continue after the characters already
    // compared.
    EXPECT_EQ(zq_strstr(repeated, "aab"), repeated + 1);
    EXPECT_EQ(zq_strstr("ab", "abc"), nullptr);

    EXPECT_EQ(stristr(text, "WORLD"), text + 6);
    EXPECT_EQ(stristr(text, "xyz"), nullptr);

    // Only the text side is folded: an upper-case pattern never matches.
    EXPECT_EQ(zq_find_lowercase(text, "world"), text + 6);
    EXPECT_EQ(zq_find_lowercase(text, "World"), nullptr);

    // An array and not a literal, because the text is changed in place.
    char lower[] = "MiXed";
    EXPECT_STREQ(zq_lower_case(lower), "mixed");
    EXPECT_EQ(zq_lower_case(nullptr), nullptr);
    EXPECT_EQ(zq_to_lower('Q'), 'q');
    // '[' comes directly after 'Z' in ASCII, so this checks the upper end of the letter range.
    EXPECT_EQ(zq_to_lower('['), '[');
}

// One zq_strtok call and its outcome. size includes the terminator. next is the index to continue
// from, -1 when the token was the last one, or 0 when there was no token. With " a,b", start 0
// gives "a" and 2; start 2 skips the comma and gives "b" and -1. A token too long for the buffer
// is handed out in pieces: "abcdef" with size 3 gives "ab", "cd" and "ef".
struct TokCase {
    const char* text;
    int start;
    int size;
    const char* token;  // null when no token is copied
    int next;
};

TEST(PlainText, Strtok) {
    const TokCase cases[] = {
        {" a,b", 0, 16, "a", 2},
        {" a,b", 2, 16, "b", -1},
        {" a,b", -1, 16, nullptr, 0},
        {"abc ", 0, 16, "abc", 3},
        {"abc ", 3, 16, nullptr, 0},
        {"abcdef", 0, 3, "ab", 2},
        {"abcdef", 2, 3, "cd", 4},
        // A token that exactly fills the buffer at the end of the text is the last.
        {"abcdef", 4, 3, "ef", -1},
        {"", 0, 16, "", -1},
        {" ,, ", 0, 16, nullptr, 0},
        {"x", 0, 16, "x", -1},
    };
    for (const TokCase& c : cases) {
        char buffer[16] = "unchanged";
        int next = zq_strtok(c.text, " ,", c.start, buffer, c.size);
        EXPECT_EQ(next, c.next) << '"' << c.text << "\" from " << c.start;
        if (c.token) {
            EXPECT_STREQ(buffer, c.token) << '"' << c.text << "\" from " << c.start;
        }
    }
}

TEST(PlainText, StrtokLoopSeesEveryWord) {
    const char* line = "d 12,\"name\" last";
    std::vector<std::string> words;
    char word[64];
    int start = 0;
    while (start >= 0) {
        start = zq_strtok(line, " ,\"", start, word, sizeof word);
        // No token was found, so word must not be stored, and going on from 0 would read the line
        // again from its start. A result of -1 ends the loop only after the last word has been
        // stored.
        if (start == 0) break;
        words.push_back(word);
    }
    EXPECT_EQ(words, (std::vector<std::string>{"d", "12", "name", "last"}));
}

TEST(PlainText, NextLine) {
    const char* text = "\r\nfirst\r\n\nsecond\nthird";
    char line[32];
    int index = 0;
    // Returns the character that ended the line and moves index on for the next call. Line breaks
    // in front of a line are skipped, so blank lines are not reported.
    EXPECT_EQ(zq_next_line(line, text, index), '\r');
    EXPECT_STREQ(line, "first");
    EXPECT_EQ(zq_next_line(line, text, index), '\n');
    EXPECT_STREQ(line, "second");
    EXPECT_EQ(zq_next_line(line, text, index), 0);
    EXPECT_STREQ(line, "third");
    // The last line, "third", also returned 0, so it takes 0 together with an empty line to tell
    // that the text is used up.
    EXPECT_EQ(zq_next_line(line, text, index), 0);
    EXPECT_STREQ(line, "");
}

}  // namespace

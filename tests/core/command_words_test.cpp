/*
 * Checks how a console command line is taken apart: split into words, the rest after the first
 * word, and numbers read from a word. The number readers differ in strictness: leadingNumber gives
 * a value for any text, while wholeNumber, countOf and rateOf refuse a bad one, return false and
 * leave the output alone. A null text is accepted throughout.
 */
#include <gtest/gtest.h>

#include <climits>

#include "core/CommandWords.h"

namespace {

TEST(CommandWordsTest, SplitAtEverySeparator) {
    // Blank, comma, tab, double quote and line end all separate, and a run of them gives no empty
    // word.
    std::vector<std::string> words = CommandWords::split("dumax  10,20\t\"30\"\n");
    ASSERT_EQ(words.size(), 4u);
    EXPECT_EQ(words[0], "dumax");
    EXPECT_EQ(words[1], "10");
    EXPECT_EQ(words[2], "20");
    EXPECT_EQ(words[3], "30");
    EXPECT_TRUE(CommandWords::split("").empty());
    EXPECT_TRUE(CommandWords::split(" , ").empty());
    EXPECT_TRUE(CommandWords::split(nullptr).empty());
}

TEST(CommandWordsTest, RestKeepsBlanksAfterTheOneSeparator) {
    EXPECT_EQ(CommandWords::rest("temp /my dir/x"), "/my dir/x");
    // Of the two blanks the first is the separator and the second belongs to the rest.
    EXPECT_EQ(CommandWords::rest("a  two"), " two");
    EXPECT_EQ(CommandWords::rest("  in /x"), "/x");
    EXPECT_EQ(CommandWords::rest("temp"), "");
    EXPECT_EQ(CommandWords::rest("temp "), "");
    EXPECT_EQ(CommandWords::rest(nullptr), "");
}

TEST(CommandWordsTest, LeadingNumber) {
    // Reading stops at the first character that does not fit, so "12x" is 12 and "x" is 0. Values
    // beyond int are clamped to its limits.
    const struct {
        const char* text;
        int value;
    } cases[] = {{"12", 12}, {"12x", 12}, {"x", 0}, {"", 0}, {"-3", -3}, {" 7", 7}, {"99999999999999", INT_MAX},
                 {"-99999999999999", INT_MIN}};
    for (const auto& c : cases) EXPECT_EQ(CommandWords::leadingNumber(c.text), c.value) << c.text;
    EXPECT_EQ(CommandWords::leadingNumber(nullptr), 0);
}

TEST(CommandWordsTest, WholeNumber) {
    int out = 5;
    EXPECT_TRUE(CommandWords::wholeNumber("12", out));
    EXPECT_EQ(out, 12);
    EXPECT_TRUE(CommandWords::wholeNumber("-4", out));
    EXPECT_EQ(out, -4);
    out = 5;
    // Unlike leadingNumber, a value too large for int is refused here and not clamped.
    for (const char* bad : {"12x", "", "x", "1.5", "99999999999"}) {
        EXPECT_FALSE(CommandWords::wholeNumber(bad, out)) << bad;
        EXPECT_EQ(out, 5) << bad;
    }
    EXPECT_FALSE(CommandWords::wholeNumber(nullptr, out));
}

// Counts: whole numbers of at least 1. Rates: finite decimals of 0 or more.
// Anything else leaves the value as it was.
TEST(CommandWordsTest, CountsAndRates) {
    // The two columns part at "0", "0.5" and "1e3", which are rates but no counts, and at
    // 99999999999, which fits a double but not an int.
    const struct {
        const char* text;
        bool count, rate;
        double value;
    } cases[] = {{"12", true, true, 12},      {"1", true, true, 1},        {"0", false, true, 0},
                 {"-3", false, false, 0},     {"0.5", false, true, 0.5},   {"1e3", false, true, 1000},
                 {"abc", false, false, 0},    {"12x", false, false, 0},    {"7k", false, false, 0},
                 {"", false, false, 0},       {"nan", false, false, 0},    {"inf", false, false, 0},
                 {"-0.5", false, false, 0},   {"99999999999", false, true, 99999999999.0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // Neither a count nor a rate can be -7, so finding it afterwards proves that the output
        // was not touched.
        int count = -7;
        EXPECT_EQ(CommandWords::countOf(c.text, count), c.count);
        EXPECT_EQ(count, c.count ? int(c.value) : -7);
        double rate = -7;
        EXPECT_EQ(CommandWords::rateOf(c.text, rate), c.rate);
        EXPECT_EQ(rate, c.rate ? c.value : -7);
    }
    int count = 0;
    double rate = 0;
    EXPECT_FALSE(CommandWords::countOf(nullptr, count));
    EXPECT_FALSE(CommandWords::rateOf(nullptr, rate));
}

}  // namespace

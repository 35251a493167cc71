#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>

#include "zqmin/file/zq_file.h"
#include "zqmin/memory/zq_memory.h"
#include "zqmin/printf/zq_printf.h"
#include "zqmin/string/zq_str.h"

namespace {

std::string fmt(const char* format, ...) {
    va_list args;
    va_start(args, format);
    zq_str text;
    text.vformat(format, args);
    va_end(args);
    return text.c_str() ? text.c_str() : "(null)";
}

struct IntCase {
    const char* format;
    int value;
    const char* expected;
};

TEST(PrintfEngine, IntegerConversions) {
    const IntCase cases[] = {
        {"%d", 0, "0"},
        {"%d", 42, "42"},
        {"%d", -42, "-42"},
        {"%i", 123456789, "123456789"},
        {"%d", INT_MIN, "-2147483648"},
        {"%d", INT_MAX, "2147483647"},
        {"%u", -1, "4294967295"},
        {"%u", 0, "0"},
        {"%o", 8, "10"},
        {"%o", 0, "0"},
        {"%x", 255, "ff"},
        {"%x", 0, "0"},
        {"%x", -1, "ffffffff"},
        {"%p", 0xbeef, "beef"},
        {"%c", 'A', "A"},
        {"%c", 0x141, "A"},  // the low byte only
        // Flags, width and precision count for nothing but %f.
        {"%02d", 7, "7"},
        {"%5d", 7, "7"},
        {"%-5d|", 7, "7|"},
        {"%08x", 255, "ff"},
        {"%.3d", 5, "5"},
        // 'l' is a letter: it ends the directive and selects nothing, so the
        // 'd' is printed as a plain character and no argument is taken.
        {"%ld", 99, "d"},
        {"[%d]", 3, "[3]"},
    };
    for (const IntCase& c : cases) EXPECT_EQ(fmt(c.format, c.value), c.expected) << c.format;
}

TEST(PrintfEngine, LengthModifierTakesNoArgument) {
    // The argument left over by "%ld" goes to the next conversion.
    EXPECT_EQ(fmt("%ld %d", 5), "d 5");
    EXPECT_EQ(fmt("%hd|%s", "x"), "d|x");
}

struct FloatCase {
    const char* format;
    double value;
    const char* expected;
};

TEST(PrintfEngine, FloatHonoursFlagsWidthAndPrecision) {
    const FloatCase cases[] = {
        {"%f", 1.5, "1.500000"},
        {"%.2f", 3.14159, "3.14"},
        {"%.0f", 2.5, "2"},
        {"%8.3f", 3.14159, "   3.142"},
        {"%-8.1f|", 2.25, "2.2     |"},
        {"%08.2f", -1.5, "-0001.50"},
        {"%+.1f", 1.0, "+1.0"},
        {"%f", -0.0, "-0.000000"},
    };
    for (const FloatCase& c : cases) EXPECT_EQ(fmt(c.format, c.value), c.expected) << c.format;
}

TEST(PrintfEngine, FloatOutputIsBounded) {
    // A huge width is cut to 111 characters instead of overrunning anything.
    std::string wide = fmt("%200f", 1.0);
    EXPECT_EQ(wide.size(), 111u);
    EXPECT_EQ(wide, std::string(111, ' '));
    // A huge value prints its leading 111 digits.
    EXPECT_EQ(fmt("%f", 1e300).size(), 111u);
    // An over-long directive falls back to the plain conversion.
    EXPECT_EQ(fmt("%000000000000000000001.2f", 1.25), "1.250000");
    // A '*' never makes the platform read an argument that was not passed.
    EXPECT_EQ(fmt("%*.1f|%d", 1.5, 7), "1.5|7");
}

TEST(PrintfEngine, TextConversions) {
    zq_str held("held");
    zq_str null_text(static_cast<const char*>(nullptr));
    EXPECT_EQ(fmt("%s", "plain"), "plain");
    EXPECT_EQ(fmt("[%s]", static_cast<const char*>(nullptr)), "[]");
    EXPECT_EQ(fmt("[%10s]", "ab"), "[ab]");
    EXPECT_EQ(fmt("%S!", &held), "held!");
    EXPECT_EQ(fmt("[%S]", &null_text), "[]");
    EXPECT_EQ(fmt("100%%"), "100%");
    EXPECT_EQ(fmt("%5%"), "%");
    EXPECT_EQ(fmt("%s=%d, %s=%u", "a", -1, "b", 2u), "a=-1, b=2");
}

class Point : public zq_printable {
public:
    void print(zq_file* file) override { file->printf("(%d,%d)", 3, 4); }
};

TEST(PrintfEngine, PrintableObjects) {
    Point point;
    EXPECT_EQ(fmt("at %I", static_cast<zq_printable*>(&point)), "at (3,4)");
    EXPECT_EQ(fmt("at %I", static_cast<zq_printable*>(nullptr)), "at NULL");
}

TEST(PrintfEngine, UnknownLettersAndCutDirectives) {
    EXPECT_EQ(fmt("a%qb"), "ab");
    EXPECT_EQ(fmt("%k%d", 1), "1");
    // A format that ends inside a directive drops it and takes no argument.
    EXPECT_EQ(fmt("end %5"), "end ");
    EXPECT_EQ(fmt("end %"), "end ");
    EXPECT_EQ(fmt(""), "");
}

TEST(PrintfEngine, ResultIsTheBytesWritten) {
    zq_ram_file_class file(nullptr, 0, 16);
    EXPECT_EQ(file.printf("%d-%s", 12345, "abc"), 9);
    EXPECT_EQ(file.printf("x"), 1);
    EXPECT_EQ(std::string(file.buffer(), file.tell()), "12345-abcx");
    zq_free(file.buffer());
}

TEST(PrintfEngine, SnprintfCuts) {
    char buffer[16];
    memset(buffer, 'z', sizeof buffer);
    zq_snprintf(buffer, 4, "%s", "0123456789");
    EXPECT_STREQ(buffer, "012");
    EXPECT_EQ(buffer[4], 'z');  // nothing written past the size

    zq_snprintf(buffer, 1, "%d", 12);
    EXPECT_STREQ(buffer, "");

    buffer[0] = 'q';
    zq_snprintf(buffer, 0, "%d", 12);
    EXPECT_EQ(buffer[0], 'q');

    zq_snprintf(buffer, sizeof buffer, "%d|%x", -5, 16);
    EXPECT_STREQ(buffer, "-5|10");

    // Integer digits are written in one piece; a cut keeps the leading ones.
    zq_snprintf(buffer, 5, "%d", 123456789);
    EXPECT_STREQ(buffer, "1234");
}

TEST(PrintfEngine, SprintfTerminates) {
    char buffer[32];
    memset(buffer, 'z', sizeof buffer);
    EXPECT_EQ(zq_sprintf(buffer, "%s %d%%", "at", 50), buffer);
    EXPECT_STREQ(buffer, "at 50%");
}

TEST(PrintfEngine, FormatBuildsLongTexts) {
    std::string long_text(2000, 'x');
    long_text[1999] = 'y';
    EXPECT_EQ(fmt("%s", long_text.c_str()), long_text);
    zq_str text("old");
    text.format("%S+%S", &text, &text);  // the old text stays readable while formatting
    EXPECT_STREQ(text.c_str(), "old+old");
}

}  // namespace

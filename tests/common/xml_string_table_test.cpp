/*
 * Checks where the program's messages come from: 88 built-in English texts with keys, labels from
 * an XML skin that replace them, and a language file with one text per line. A parsed tree goes
 * into XMLStringTable::load, which takes the labels under its "strings" element; loadStrings fills
 * the slots of g_stringTable from a file, or from the keyed texts when there is none. The two
 * tables, the priority names and the special tag labels are global state that outlives a test, so
 * the last test resets what it relabelled.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <string>
#include <unistd.h>

#include "common/meta/OneByteTags.h"
#include "common/strings/StringTable.h"
#include "common/strings/XMLStringTable.h"
#include "common/xml/XMLParser.h"

namespace {

// The entry under <other> is a decoy: only children of <strings> count. The element names vary in
// case on purpose, and STRINGS_FSS_PARTNER has a text attribute but no label.
const char* const UI_XML =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<!-- texts of the test skin -->\n"
    "<skin>\n"
    "  <other><STRINGS_NONE label=\"not here\"/></other>\n"
    "  <strings>\n"
    "    <strings_none label=\"Nothing &amp; nobody\"/>\n"
    "    <STRINGS_UNKNOWN_COMMAND label=\"Was? %s%n &#8364;\"/>\n"
    "    <STRINGS_FSS_PARTNER text=\"no label here\"/>\n"
    "    <STRINGS_NAME label=\"Nom\"/>\n"
    "    <areYouSureExit label=\"Really leave\"/>\n"
    "    <high label=\"Urgent\"/>\n"
    "  </strings>\n"
    "</skin>\n";

// A private temporary file removed at the end of the test.
class TempFile {
public:
    explicit TempFile(const std::string& content) {
        // mkstemp writes the chosen name over the six X's, so this must be a writable array, and
        // path is taken after the call.
        char name[] = "/tmp/tarnwick-strings-XXXXXX";
        int fd = mkstemp(name);
        path = name;
        if (fd >= 0) {
            if (write(fd, content.data(), content.size()) != static_cast<ssize_t>(content.size())) path.clear();
            close(fd);
        }
    }
    ~TempFile() { unlink(path.c_str()); }
    std::string path;
};

}  // namespace

TEST(MessageTexts, EightyEightKeyedTextsWithTheirEnglish) {
    std::set<std::string> keys;
    // Texts are numbered from 1; 0 and 89 lie outside and give null.
    for (int i = 1; i <= XMLStringTable::TEXT_COUNT; i++) {
        ASSERT_NE(XMLStringTable::keyOf(i), nullptr) << i;
        ASSERT_NE(XMLStringTable::englishOf(i), nullptr) << i;
        // Searching backwards from position 0 can match only at the start, so this is a prefix
        // test.
        EXPECT_EQ(std::string(XMLStringTable::keyOf(i)).rfind("STRINGS_", 0), 0u) << i;
        keys.insert(XMLStringTable::keyOf(i));
    }
    // The set drops repeats, so 88 entries mean that no two texts share a key.
    EXPECT_EQ(keys.size(), 88u);
    struct Case {
        int index;
        const char* key;
        const char* english;
    };
    // Keys count as spelled: a skin has to write TRANSFERING with one R to reach text 14. Texts 79
    // and 80 share their English but not their key.
    const Case cases[] = {
        {1, "STRINGS_DL_STATUS_QUEUED", "Queued"},
        {14, "STRINGS_DL_STATUS_TRANSFERING", "Transferring."},
        {24, "STRINGS_CANT_OPEN_PORT",
         "Can't Listen for connections. Please adjust your proxy settings in the options tab."},
        {25, "STRINGS_UNKNOWN_COMMAND", "Unrecognized command. type ? for help"},
        {26, "STRINGS_NONE", "None."},
        {52, "STRINGS_NAME", "Name"},
        {62, "STRINGS_AVAILABILITY", "Availability"},
        {72, "STRINGS_ENTER_USER_IP", "Enter the users' IP that you want to add."},
        {78, "STRINGS_FSS_UNASKED", "Unasked"},
        {79, "STRINGS_FSS_WAITCONNECTION", "Waiting for connection"},
        {80, "STRINGS_FSS_WAIT_CHUNKS_BQ", "Waiting for connection"},
        {88, "STRINGS_FSS_PARTNER", "Partner"},
    };
    for (const Case& c : cases) {
        EXPECT_STREQ(XMLStringTable::keyOf(c.index), c.key);
        EXPECT_STREQ(XMLStringTable::englishOf(c.index), c.english);
    }
    EXPECT_EQ(XMLStringTable::keyOf(0), nullptr);
    EXPECT_EQ(XMLStringTable::keyOf(89), nullptr);
}

TEST(XMLStringTable, BuiltInTextsWithoutAFile) {
    XMLStringTable table;
    EXPECT_EQ(table.get(0), nullptr);
    EXPECT_EQ(table.get(89), nullptr);
    EXPECT_EQ(table.get(-1), nullptr);
    for (int i = 1; i <= XMLStringTable::TEXT_COUNT; i++) EXPECT_STREQ(table.get(i), XMLStringTable::englishOf(i));
    // lookup changes the text only when it finds a label, so a caller puts the English in first.
    // getText has no such fallback and returns "".
    zq_str text("Are you sure you want to exit");
    table.lookup("areYouSureExit", text);
    EXPECT_STREQ(text.c_str(), "Are you sure you want to exit");
    EXPECT_STREQ(table.getText("areYouSureExit").c_str(), "");
    // Null is what parse() gives for a malformed or empty document, so load has to accept it.
    table.load(nullptr);
    EXPECT_STREQ(table.get(25), "Unrecognized command. type ? for help");
}

TEST(XMLStringTable, LabelsFromTheFileReplaceTheTextsTheyName) {
    // The parser is declared before the table and so outlives it, together with its tree.
    XMLParser parser;
    XMLStringTable table;
    table.load(parser.parse(UI_XML));
    struct Case {
        int index;
        const char* text;
    };
    const Case cases[] = {
        {26, "Nothing & nobody"},          // lower-case element names match
        {25, "Was? %s%n \xE2\x82\xAC"},    // kept as text, never a format
        {88, "Partner"},                   // an element without label keeps the English
        {52, "Nom"},
        {1, "Queued"},                     // not in the file
        {27, "added"},
    };
    for (const Case& c : cases) EXPECT_STREQ(table.get(c.index), c.text) << c.index;

    zq_str question("Are you sure you want to exit");
    table.lookup("areYouSureExit", question);
    EXPECT_STREQ(question.c_str(), "Really leave");
    zq_str other("English");
    table.lookup("noSuchKey", other);
    EXPECT_STREQ(other.c_str(), "English");
    // An element without a label counts as not found, just like a key that is absent.
    table.lookup("STRINGS_FSS_PARTNER", other);
    EXPECT_STREQ(other.c_str(), "English");
    EXPECT_STREQ(table.getText("AREYOUSUREEXIT").c_str(), "Really leave");
    EXPECT_STREQ(table.getText("noSuchKey").c_str(), "");
    EXPECT_STREQ(table.text("areYouSureExit", "x").c_str(), "Really leave");
    EXPECT_STREQ(table.text("noSuchKey", "fallback").c_str(), "fallback");
}

TEST(XMLStringTable, AMalformedFileLeavesTheBuiltInTexts) {
    XMLParser parser;
    XMLStringTable table;
    // STRINGS_NONE is whole before the text breaks off, yet its label is not applied: the parser
    // gives null for the entire document.
    table.load(parser.parse("<ui><STRINGS><STRINGS_NONE label=\"x\"/><STRINGS_ADDED label=\"y"));
    EXPECT_STREQ(table.get(26), "None.");
    EXPECT_STREQ(table.get(27), "added");
    // A root without STRINGS changes nothing either.
    table.load(parser.parse("<ui><STRINGS_NONE label=\"x\"/></ui>"));
    EXPECT_STREQ(table.get(26), "None.");
}

TEST(StringTable, TheLanguageFileFillsItsSlots) {
    std::string lines;
    // Odd lines end in CR LF and even ones in LF; neither ending may stay in the text.
    for (int i = 0; i < 100; i++) lines += "line " + std::to_string(i) + (i % 2 ? "\r\n" : "\n");
    TempFile file(lines);
    ASSERT_FALSE(file.path.empty());
    loadStrings(file.path.c_str());
    // The table has slots 0 to 88, so of the 100 lines those from 89 on are dropped.
    EXPECT_EQ(g_stringTable.getCount(), 89);
    EXPECT_STREQ(g_stringTable.get(0), "line 0");
    EXPECT_STREQ(g_stringTable.get(1), "line 1");
    EXPECT_STREQ(g_stringTable.get(88), "line 88");
    EXPECT_EQ(g_stringTable.get(89), nullptr);

    // Without a file the built-in texts stay; slot 0 is empty.
    loadStrings("/nonexistent/tarnwick/default.str");
    EXPECT_STREQ(g_stringTable.get(0), "");
    EXPECT_STREQ(g_stringTable.get(25), "Unrecognized command. type ? for help");

    // A line longer than the buffer comes in pieces, each a line of its own.
    TempFile longLine(std::string(1500, 'x') + "\nnext\n");
    // 1500 characters come as 1023 and 477, since 1023 plus the terminator fill a buffer of 1024.
    // With "next" that makes three lines, and a long line shifts the slots of all that follow.
    EXPECT_EQ(g_stringTable.load(longLine.path.c_str()), 3);
    EXPECT_EQ(std::string(g_stringTable.get(0)), std::string(1023, 'x'));
    EXPECT_EQ(std::string(g_stringTable.get(1)), std::string(477, 'x'));
    EXPECT_STREQ(g_stringTable.get(2), "next");

    StringTable table;
    // Two slots, 0 and 1. A set outside them is ignored and does not grow the table; a slot never
    // set reads as "" and not as null.
    table.init(2);
    table.set(1, "b");
    table.set(2, "ignored");
    table.set(-1, "ignored");
    EXPECT_STREQ(table.get(0), "");
    EXPECT_STREQ(table.get(1), "b");
    EXPECT_EQ(table.getCount(), 2);
}

TEST(StringTable, PriorityNamesTakeTheirLabelsOnTheFirstLoad) {
    XMLParser parser;
    // Names are labelled only on the first load, and an earlier test may already have called
    // loadStrings. Without this call its names would stay and "Urgent" would not appear.
    freePriorityNames();
    g_xmlStringTable.load(parser.parse(UI_XML));
    loadStrings("/nonexistent/tarnwick/default.str");
    EXPECT_STREQ(priorityName(0), "Low");
    EXPECT_STREQ(priorityName(1), "Normal");
    // Comes from the <high> element; the other three have no element and keep their built-in
    // names.
    EXPECT_STREQ(priorityName(2), "Urgent");
    EXPECT_STREQ(priorityName(3), "Highest");
    EXPECT_STREQ(priorityName(4), "");
    EXPECT_STREQ(priorityName(-1), "");

    // The special tags with a message text take it.
    initSpecialTags();
    // Needs the tags set up and the labels loaded first. Name has a label in the file, while
    // Availability falls back to its English text.
    relabelSpecialTags();
    EXPECT_STREQ(specialTagEntry(ST_NAME)->label, "Nom");
    EXPECT_STREQ(specialTagEntry(ST_AVAILABILITY)->label, "Availability");

    // Puts the global state back: first the labels go, then the tags are set up anew and the names
    // freed. Priority 2 is "High" again even without another load.
    g_xmlStringTable.load(nullptr);
    initSpecialTags();
    freePriorityNames();
    EXPECT_STREQ(priorityName(2), "High");
}

/*
 * Checks search trees from several sides: matching a record locally, the bytes they are written as
 * and read from, building them from typed words, their readable text, and normalise, clone and
 * weight. Helpers write a Search or a bare node into a memory file and read it back, so bytes,
 * sizes and texts can be compared directly. A node handed to addTerm belongs to the Search, which
 * is why the tables use each node once and delete only those they render without a Search. Unknown
 * operators show up as a line in CaptureUI, and that line also reveals whether a right side was
 * examined.
 */
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <string>
#include <vector>

#include "common/meta/Meta.h"
#include "common/meta/MetaTag.h"
#include "common/meta/OneByteTags.h"
#include "common/output/UIGateway.h"
#include "tests/core/capture_ui.h"
#include "server/Search.h"
#include "server/SearchNodes.h"
#include "server/SearchWords.h"
#include "zqmin/file/zq_file.h"
#include "zqmin/memory/zq_memory.h"

namespace {

using Bytes = std::vector<unsigned char>;

Bytes bytesOf(const std::string& text) { return Bytes(text.begin(), text.end()); }

Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const Bytes& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
}

// The wire form of a string: u16 length, then the bytes.
Bytes wireString(const std::string& text) {
    Bytes out = {static_cast<unsigned char>(text.size() & 0xFF), static_cast<unsigned char>(text.size() >> 8)};
    return cat({out, bytesOf(text)});
}

// The one-byte name of the type tag as a string, for nodes that look tags up by name. Its byte is
// 0x03, as the expected texts below show.
const std::string TYPE_NAME(1, static_cast<char>(ST_TYPE));

struct Written {
    bool ok;
    Bytes bytes;
};

// tell() equals the number of bytes written, as writing starts at 0. The buffer can be null when
// nothing was written, which gives an empty result; otherwise it is copied before being freed,
// since the file object leaves that buffer to the caller.
Written writeSearch(Search& search) {
    zq_ram_file_class out(nullptr, 0, 64);
    bool ok = search.write(&out);
    const unsigned char* start = reinterpret_cast<const unsigned char*>(out.buffer());
    Written result{ok, start ? Bytes(start, start + out.tell()) : Bytes()};
    zq_free(out.buffer());
    return result;
}

// As writeSearch, for a node without a Search around it. A Search would take ownership, which a
// node on the stack can't give up.
Written writeNode(SearchNode* node) {
    zq_ram_file_class out(nullptr, 0, 64);
    bool ok = node->write(&out);
    const unsigned char* start = reinterpret_cast<const unsigned char*>(out.buffer());
    Written result{ok, start ? Bytes(start, start + out.tell()) : Bytes()};
    zq_free(out.buffer());
    return result;
}

// Reads a search from bytes; the position reached is given back.
bool readSearch(Search& search, Bytes bytes, int64_t* position = nullptr) {
    zq_ram_file_class in(bytes.data(), static_cast<int>(bytes.size()), 0);
    bool ok = search.read(&in);
    if (position) *position = in.tell();
    return ok;
}

std::string textOf(Search& search) {
    zq_str out;
    search.toText(out);
    return out.c_str();
}

std::string nodeText(SearchNode* node) {
    zq_str out;
    node->toText(out);
    return out.c_str();
}

// A search over one node (the search owns it).
struct OneNode {
    // The first term becomes the root by itself, so the operator given here leaves no mark on the
    // tree: the wire tests find just the node's own bytes.
    explicit OneNode(SearchNode* node) { search.addTerm(node, SN_Compound::AND); }
    Search search;
};

// A song record: Name and Type special tags, an artist text tag, a bitrate and a
// negative gain as integer tags.
class SongRecord {
public:
    SongRecord() {
        initSpecialTags();
        record.addTag(MetaTag::makeSpecialTag(ST_NAME, "Fat Day Song.MP3"));
        record.addTag(MetaTag::makeSpecialTag(ST_TYPE, "Audio"));
        record.addTag(MetaTag::makeTag(MetaTag::TYPE_STRING, "artist", "The Band"));
        uint32_t bitrate = 1001;
        record.addTag(MetaTag::makeTag(MetaTag::TYPE_INT, "bitrate", &bitrate));
        // The integer tag holds 32 bits, so -5 is stored as 0xFFFFFFFB. The conditions must read
        // it back as signed to find it below 0.
        uint32_t gain = static_cast<uint32_t>(-5);
        record.addTag(MetaTag::makeTag(MetaTag::TYPE_INT, "gain", &gain));
    }
    Meta record;
};

SearchNode* never() { return new SN_FindStr("no such words"); }
SearchNode* always() { return new SN_MatchAll(); }
// A node that matches nothing and says so when it is examined.
SearchNode* probe() { return new SN_IntTagCompare("bitrate", 0, 9); }
const char* PROBE_LINE = "Unknown Operation in SN_IntTagCompare\n";

}  // namespace

TEST(SearchMatch, LeafConditionsAgainstARecord) {
    SongRecord song;
    CaptureUI ui;
    struct Case {
        const char* what;
        SearchNode* node;
        bool matches;
    };
    // The constructor would turn this into "fat". setText stores the capitals as given, and record
    // text is compared in lower case, so "FAT" finds nothing although the name holds "Fat".
    SN_FindStr* rawUpper = new SN_FindStr();
    rawUpper->setText("FAT");
    // The string-tag constructor keeps capitals, unlike that of SN_FindStr. "aud" is found inside
    // "Audio", while "Audio" itself as a condition fails.
    SN_StrTagCompare* lowerType = new SN_StrTagCompare(TYPE_NAME.c_str(), "");
    lowerType->setText("aud");
    // The integer rows sit on both sides of the stored 1001, so that a strict comparison taken for
    // a non-strict one would show. Conditions on a missing tag or on one of the other kind fail,
    // even for >= 0.
    const Case cases[] = {
        {"word in the name", new SN_FindStr("day"), true},
        {"constructor lower-cases", new SN_FindStr("FAT day"), true},
        {"word in another text tag", new SN_FindStr("band"), true},
        {"word nowhere", new SN_FindStr("night"), false},
        {"upper-case text never matches", rawUpper, false},
        {"numbers are not text", new SN_FindStr("1001"), false},
        {"type condition, lower case", lowerType, true},
        {"type condition keeps its capitals", new SN_StrTagCompare(TYPE_NAME.c_str(), "Audio"), false},
        {"named text tag", new SN_StrTagCompare("artist", "band"), true},
        {"tag names are case-sensitive", new SN_StrTagCompare("Artist", "band"), false},
        {"string condition on an integer tag", new SN_StrTagCompare("bitrate", "1"), false},
        {"int =", new SN_IntTagCompare("bitrate", 1001, SN_IntTagCompare::EQUAL), true},
        {"int = other", new SN_IntTagCompare("bitrate", 1000, SN_IntTagCompare::EQUAL), false},
        {"int > 1000", new SN_IntTagCompare("bitrate", 1000, SN_IntTagCompare::GREATER), true},
        {"int > 1001", new SN_IntTagCompare("bitrate", 1001, SN_IntTagCompare::GREATER), false},
        {"int < 1002", new SN_IntTagCompare("bitrate", 1002, SN_IntTagCompare::LESS), true},
        {"int < 1001", new SN_IntTagCompare("bitrate", 1001, SN_IntTagCompare::LESS), false},
        {"int >= 1001", new SN_IntTagCompare("bitrate", 1001, SN_IntTagCompare::GREATER_EQUAL), true},
        {"int >= 1002", new SN_IntTagCompare("bitrate", 1002, SN_IntTagCompare::GREATER_EQUAL), false},
        {"int <= 1001", new SN_IntTagCompare("bitrate", 1001, SN_IntTagCompare::LESS_EQUAL), true},
        {"int <= 1000", new SN_IntTagCompare("bitrate", 1000, SN_IntTagCompare::LESS_EQUAL), false},
        {"int != 1001", new SN_IntTagCompare("bitrate", 1001, SN_IntTagCompare::NOT_EQUAL), false},
        {"int != 7", new SN_IntTagCompare("bitrate", 7, SN_IntTagCompare::NOT_EQUAL), true},
        {"values compare signed", new SN_IntTagCompare("gain", 0, SN_IntTagCompare::LESS), true},
        {"int condition on a text tag", new SN_IntTagCompare("artist", 0, SN_IntTagCompare::GREATER_EQUAL), false},
        {"int condition on a missing tag", new SN_IntTagCompare("length", 0, SN_IntTagCompare::GREATER_EQUAL),
         false},
        {"match all", new SN_MatchAll(), true},
    };
    for (const Case& c : cases) {
        // Takes over the node and deletes it at the end of the pass, so a table node can be used
        // once only.
        OneNode one(c.node);
        EXPECT_EQ(one.search.matchesRecord(&song.record), c.matches) << c.what;
    }
    EXPECT_EQ(ui.printed, "");
}

TEST(SearchMatch, UnknownIntegerOperatorPrintsAndFails) {
    SongRecord song;
    CaptureUI ui;
    // The value equals the stored 1001, so the false result comes from operator 6, which is not a
    // known one.
    OneNode one(new SN_IntTagCompare("bitrate", 1001, 6));
    EXPECT_FALSE(one.search.matchesRecord(&song.record));
    EXPECT_EQ(ui.printed, PROBE_LINE);
}

// AND and AND_NOT can stop when the left side is false, OR and NOT_AND when it is true; XOR needs
// both. NOT_AND means that the left side must fail and the right one match.
TEST(SearchMatch, CompoundOperatorsExamineTheRightSideOnlyWhenNeeded) {
    SongRecord song;
    CaptureUI ui;
    struct Case {
        int op;
        bool left;
        bool right;
        bool result;
        bool rightExamined;
    };
    const Case cases[] = {
        {SN_Compound::AND, true, true, true, true},      {SN_Compound::AND, true, false, false, true},
        {SN_Compound::AND, false, true, false, false},   {SN_Compound::AND, false, false, false, false},
        {SN_Compound::OR, true, true, true, false},      {SN_Compound::OR, true, false, true, false},
        {SN_Compound::OR, false, true, true, true},      {SN_Compound::OR, false, false, false, true},
        {SN_Compound::AND_NOT, true, true, false, true}, {SN_Compound::AND_NOT, true, false, true, true},
        {SN_Compound::AND_NOT, false, true, false, false}, {SN_Compound::AND_NOT, false, false, false, false},
        {SN_Compound::XOR, true, true, false, true},     {SN_Compound::XOR, true, false, true, true},
        {SN_Compound::XOR, false, true, true, true},     {SN_Compound::XOR, false, false, false, true},
        {SN_Compound::NOT_AND, true, true, false, false}, {SN_Compound::NOT_AND, true, false, false, false},
        {SN_Compound::NOT_AND, false, true, true, true}, {SN_Compound::NOT_AND, false, false, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "op " << c.op << " left " << c.left << " right " << c.right);
        OneNode plain(new SN_Compound(c.op, c.left ? always() : never(), c.right ? always() : never()));
        EXPECT_EQ(plain.search.matchesRecord(&song.record), c.result);
        // The same with a right side that reports being examined; it is false, so
        // the cases whose right side is true are left out here.
        if (c.right) continue;
        ui.printed.clear();
        // The right side is false like never(), so the expected result stays the same, but it
        // prints PROBE_LINE when asked. One line means that it was examined once, no output that
        // it was skipped.
        OneNode probed(new SN_Compound(c.op, c.left ? always() : never(), probe()));
        EXPECT_EQ(probed.search.matchesRecord(&song.record), c.result);
        EXPECT_EQ(ui.printed, c.rightExamined ? PROBE_LINE : "");
    }
}

TEST(SearchMatch, UnknownCompoundOperatorPrintsAndFails) {
    SongRecord song;
    CaptureUI ui;
    OneNode one(new SN_Compound(5, always(), always()));
    EXPECT_FALSE(one.search.matchesRecord(&song.record));
    EXPECT_EQ(ui.printed, "Unknown Operation in Search\n");
}

TEST(SearchMatch, NestedTreesAndTheEmptySearch) {
    SongRecord song;
    Search empty;
    EXPECT_TRUE(empty.matchesRecord(&song.record));
    // (type=aud AND (night OR band)) AND NOT bitrate<1000
    Search nested;
    SN_StrTagCompare* type = new SN_StrTagCompare(TYPE_NAME.c_str(), "aud");
    nested.addTerm(type, SN_Compound::AND);
    // addTerm makes the present tree the left side of a new compound and the added node the right
    // side.
    nested.addTerm(new SN_Compound(SN_Compound::OR, new SN_FindStr("night"), new SN_FindStr("band")),
                   SN_Compound::AND);
    nested.addTerm(new SN_IntTagCompare("bitrate", 1000, SN_IntTagCompare::LESS), SN_Compound::AND_NOT);
    EXPECT_TRUE(nested.matchesRecord(&song.record));
    // The complete tree so far becomes the left side. It is true, and NOT_AND is then false
    // without regard to "fat".
    nested.addTerm(new SN_FindStr("fat"), SN_Compound::NOT_AND);
    EXPECT_FALSE(nested.matchesRecord(&song.record));
}

TEST(SearchMatch, AVeryLongChainMatchesAndGoesWithoutExhaustingTheStack) {
    SongRecord song;
    Search chain;
    // The terms build a tree that goes about 200000 levels down on the left. One call per level,
    // whether for matching or for deleting, would be likely to run out of stack.
    const int words = 200000;
    for (int i = 0; i < words; i++) {
        std::string word = "word" + std::to_string(i);
        chain.addTerm(new SN_FindStr(word.c_str()), SN_Compound::OR);
    }
    EXPECT_FALSE(chain.matchesRecord(&song.record));
    chain.addTerm(new SN_FindStr("day song"), SN_Compound::OR);
    EXPECT_TRUE(chain.matchesRecord(&song.record));
    // The same chain as the right side of ANDs all the way down.
    Search rightDeep;
    SearchNode* tree = new SN_FindStr("band");
    // Built by hand, as addTerm grows to the left. Each left side is true, so the result hangs on
    // the "band" at the very bottom, and the tree is deleted when the test ends.
    for (int i = 0; i < words; i++) tree = new SN_Compound(SN_Compound::AND, always(), tree);
    rightDeep.addTerm(tree, SN_Compound::AND);
    EXPECT_TRUE(rightDeep.matchesRecord(&song.record));
}

TEST(SearchWire, TheConsoleSearchForTwoWordsAndAType) {
    Search search;
    const char* words[] = {"hello", "world", "-Audio"};
    ASSERT_TRUE(buildWordSearch(search, words, 3));
    // Compound kind 0 with operator 0 for AND, then the type condition with its value before its
    // name, then the words as one find string. In bytes: 2 + 1 + 7 + 3 + 1 + 13 = 27.
    Bytes expected = cat({{0x00, 0x00}, {0x02}, wireString("Audio"), wireString(TYPE_NAME), {0x01},
                          wireString("hello world")});
    Written written = writeSearch(search);
    EXPECT_TRUE(written.ok);
    EXPECT_EQ(written.bytes, expected);
    EXPECT_EQ(search.wireSize(), 27);
    EXPECT_EQ(expected.size(), 27u);
    // Its type value keeps its capital, so it matches nothing locally.
    Meta record;
    initSpecialTags();
    record.addTag(MetaTag::makeSpecialTag(ST_NAME, "hello world"));
    record.addTag(MetaTag::makeSpecialTag(ST_TYPE, "Audio"));
    EXPECT_FALSE(search.matchesRecord(&record));
}

TEST(SearchWire, EveryKindHasItsBytesAndItsSize) {
    struct Case {
        const char* what;
        SearchNode* node;
        Bytes bytes;
    };
    // For an integer tag the order is kind 3, the value, the operator, the name: -2 becomes FE FF
    // FF FF and LESS_EQUAL becomes 04. A compound is 00, its operator, then the left and right
    // child without any length of their own.
    const Case cases[] = {
        {"match all", new SN_MatchAll(), {0x04}},
        {"find string", new SN_FindStr("Abc"), cat({{0x01}, wireString("abc")})},
        {"empty find string", new SN_FindStr(""), {0x01, 0x00, 0x00}},
        {"string tag", new SN_StrTagCompare("artist", "Band"), cat({{0x02}, wireString("Band"), wireString("artist")})},
        {"int tag", new SN_IntTagCompare("bitrate", -2, SN_IntTagCompare::LESS_EQUAL),
         cat({{0x03, 0xFE, 0xFF, 0xFF, 0xFF, 0x04}, wireString("bitrate")})},
        {"compound", new SN_Compound(SN_Compound::XOR, new SN_MatchAll(), new SN_FindStr("x")),
         {0x00, 0x03, 0x04, 0x01, 0x01, 0x00, 'x'}},
    };
    for (const Case& c : cases) {
        OneNode one(c.node);
        Written written = writeSearch(one.search);
        EXPECT_TRUE(written.ok) << c.what;
        EXPECT_EQ(written.bytes, c.bytes) << c.what;
        EXPECT_EQ(one.search.wireSize(), static_cast<int>(c.bytes.size())) << c.what;
    }
}

TEST(SearchWire, TreesSurviveTheRoundTrip) {
    // A fresh node for each use, and a value in lower case: reading lower-cases it, so "Video"
    // would not come back with the same bytes.
    auto typed = [] { return new SN_StrTagCompare(TYPE_NAME.c_str(), "video"); };
    struct Case {
        const char* what;
        SearchNode* node;
    };
    const Case cases[] = {
        {"leaf", new SN_FindStr("one two")},
        {"type and text", new SN_Compound(SN_Compound::AND, typed(), new SN_FindStr("film"))},
        {"every operator",
         new SN_Compound(
             SN_Compound::OR,
             new SN_Compound(SN_Compound::AND_NOT, new SN_IntTagCompare("size", 1 << 30, SN_IntTagCompare::GREATER),
                             new SN_IntTagCompare("size", -1, SN_IntTagCompare::NOT_EQUAL)),
             new SN_Compound(SN_Compound::NOT_AND, new SN_MatchAll(),
                             new SN_Compound(SN_Compound::XOR, typed(), new SN_StrTagCompare("", ""))))},
        {"unknown operators travel as they are",
         new SN_Compound(9, new SN_IntTagCompare("x", 5, 200), new SN_MatchAll())},
    };
    for (const Case& c : cases) {
        OneNode one(c.node);
        Written first = writeSearch(one.search);
        ASSERT_TRUE(first.ok) << c.what;
        EXPECT_EQ(one.search.wireSize(), static_cast<int>(first.bytes.size())) << c.what;
        Search back;
        int64_t position = 0;
        ASSERT_TRUE(readSearch(back, first.bytes, &position)) << c.what;
        // The reader must stop exactly behind the tree, neither leaving bytes nor taking any that
        // follow.
        EXPECT_EQ(position, static_cast<int64_t>(first.bytes.size())) << c.what;
        // Writing again says more than the text below, which shows unknown integer operators
        // merely as "ER" and prints nothing for an unknown compound operator.
        EXPECT_EQ(writeSearch(back).bytes, first.bytes) << c.what;
        EXPECT_EQ(textOf(back), textOf(one.search)) << c.what;
        EXPECT_EQ(back.getRoot()->weight(), one.search.getRoot()->weight()) << c.what;
    }
}

TEST(SearchWire, ReadingTakesWhatArrivesWithinItsLimits) {
    const std::string long300(300, 'Q');
    struct Case {
        const char* what;
        Bytes bytes;
        bool ok;
        const char* text;   // the readable form after a good read
    };
    // Kinds 5 and 255 are refused, as are bodies that end early, whether in a header, a string or
    // before a child. Operators are taken as they come: 7 reads as "ER", and the value bytes 10 00
    // 00 00 as 16.
    const Case cases[] = {
        {"mixed case is lower-cased", cat({{0x01}, wireString("HeLLo World")}), true, "search( hello world )"},
        {"a long find string keeps 200 characters",
         cat({{0x00, 0x00, 0x01}, wireString(long300), {0x04}}), true, nullptr},
        {"string tag: value lower-cased and cut, name as it came",
         cat({{0x02}, wireString("AuDiO"), wireString("TyPe")}), true, "search( TyPe=audio )"},
        {"int tag with any operator", {0x03, 0x10, 0x00, 0x00, 0x00, 0x07, 0x01, 0x00, 'n'}, true, "search( nER16 )"},
        {"match all", {0x04}, true, "search( * )"},
        {"kind 5", {0x05}, false, nullptr},
        {"kind 255 under a compound", {0x00, 0x00, 0x04, 0xFF}, false, nullptr},
        {"compound without its right child", {0x00, 0x00, 0x04}, false, nullptr},
        {"compound without children", {0x00, 0x01}, false, nullptr},
        {"nothing at all", {}, false, nullptr},
        {"string shorter than its length", {0x01, 0x05, 0x00, 'a', 'b'}, false, nullptr},
        {"string length cut", {0x01, 0x05}, false, nullptr},
        {"int tag cut", {0x03, 0x01, 0x02}, false, nullptr},
        {"length 0xFFFF", {0x01, 0xFF, 0xFF}, false, nullptr},
    };
    for (const Case& c : cases) {
        Search search;
        search.addTerm(new SN_MatchAll(), SN_Compound::AND);   // replaced by every read
        EXPECT_EQ(readSearch(search, c.bytes), c.ok) << c.what;
        if (!c.ok) {
            // The match-all put in beforehand must be gone after a failed read too, so no
            // half-read or old tree stays in use.
            EXPECT_EQ(search.getRoot(), nullptr) << c.what;
            EXPECT_EQ(search.wireSize(), 0) << c.what;
        } else if (c.text) {
            EXPECT_EQ(textOf(search), c.text) << c.what;
        }
    }
    // The long find string: 200 lower-case characters, and the node after it is read.
    Search search;
    int64_t position = 0;
    ASSERT_TRUE(readSearch(search, cat({{0x00, 0x00, 0x01}, wireString(long300), {0x04}}), &position));
    // Compound header 2, kind and length 3, all 300 characters, and the match-all 1. The 100
    // characters that are not kept must still be read past, or the next node would start inside
    // the string.
    EXPECT_EQ(position, 2 + 3 + 300 + 1);
    EXPECT_EQ(textOf(search), "search(  ( " + std::string(200, 'q') + " & * )  )");
    EXPECT_EQ(search.wireSize(), 2 + 203 + 1);
    // The value of a string tag likewise; its name is kept whole.
    ASSERT_TRUE(readSearch(search, cat({{0x02}, wireString(long300), wireString(long300)})));
    // A tag name is compared exactly, so changing its case or length would point it at another
    // tag.
    EXPECT_EQ(textOf(search), "search( " + long300 + "=" + std::string(200, 'q') + " )");
}

TEST(SearchWire, ReceivedMixedCaseWordMatchesCapitalsInARecord) {
    SongRecord song;
    Search search;
    // Lower-casing on arrival is what makes this match; capitals put in with setText fail, as in
    // LeafConditionsAgainstARecord.
    ASSERT_TRUE(readSearch(search, cat({{0x01}, wireString("fAT dAY")})));
    EXPECT_TRUE(search.matchesRecord(&song.record));
}

TEST(SearchWire, NestingIsBoundedOnRead) {
    struct Case {
        int depth;
        bool ok;
    };
    // The limit itself still passes and one more fails. At 100000 levels the read has to give up
    // at the limit instead of following the nesting down the stack.
    const Case cases[] = {{10, true}, {SearchNode::MAX_READ_DEPTH, true}, {SearchNode::MAX_READ_DEPTH + 1, false},
                          {100000, false}};
    for (const Case& c : cases) {
        // depth compounds, each with a match-all on the right after its left child.
        Bytes bytes;
        // Depth 2 gives 00 00 00 00 04 04 04: two compounds opened down the left side, the
        // innermost left leaf, then a right leaf for each. In general that is 3 * depth + 1 bytes.
        for (int i = 0; i < c.depth; i++) bytes.insert(bytes.end(), {0x00, 0x00});
        bytes.push_back(0x04);
        for (int i = 0; i < c.depth; i++) bytes.push_back(0x04);
        Search search;
        EXPECT_EQ(readSearch(search, bytes), c.ok) << c.depth;
        if (c.ok) {
            EXPECT_EQ(search.wireSize(), static_cast<int>(bytes.size()));
        }
    }
}

TEST(SearchWire, WritingAnEmptyOrIncompleteTreeFails) {
    Search empty;
    Written written = writeSearch(empty);
    EXPECT_FALSE(written.ok);
    EXPECT_TRUE(written.bytes.empty());
    EXPECT_EQ(empty.wireSize(), 0);

    // The left child could be written by itself, but nothing may go out: a compound header without
    // its second child could not be read back.
    SN_Compound halfTree(SN_Compound::AND, new SN_MatchAll(), nullptr);
    written = writeNode(&halfTree);
    EXPECT_FALSE(written.ok);
    EXPECT_TRUE(written.bytes.empty());
    EXPECT_EQ(halfTree.wireSize(), 0);
}

TEST(SearchBuild, WordsAndATypeWord) {
    const std::string w60(60, 'W');
    struct Case {
        const char* what;
        std::vector<const char*> words;
        bool ok;
        const char* text;
    };
    // Four words of 50 with three spaces make 203 characters. That is above the 200 a find string
    // keeps when it is read, but building does not apply that limit.
    const std::string four = std::string(50, 'w') + " " + std::string(50, 'w') + " " + std::string(50, 'w') + " " +
                             std::string(50, 'w');
    const std::string fourText = "search( " + four + " )";
    // The words are lower-cased and joined by single spaces into one find string. A type keeps its
    // capitals and goes to the left of an AND. A type alone is not enough for a search, and a
    // fifth entry after four words is ignored, be it a word or a type.
    const Case cases[] = {
        {"one word", {"Hello"}, true, "search( hello )"},
        {"words and a type", {"hello", "world", "-Audio"}, true,
         "search(  ( \x03=Audio & hello world )  )"},
        {"the type may come first; the last type wins", {"-Video", "x", "-Pro"}, true,
         "search(  ( \x03=Pro & x )  )"},
        {"only the first four words count", {"a", "b", "c", "d", "e"}, true, "search( a b c d )"},
        {"a type as fifth word is ignored", {"a", "b", "c", "d", "-Audio"}, true, "search( a b c d )"},
        {"a word is cut to 50 characters", {w60.c_str()}, true, nullptr},
        {"four long words all stay", {w60.c_str(), w60.c_str(), w60.c_str(), w60.c_str()}, true, fourText.c_str()},
        {"a lone dash names no type", {"x", "-"}, true, "search( x )"},
        {"no words", {}, false, nullptr},
        {"only a type", {"-Audio"}, false, nullptr},
        {"empty words", {"", ""}, false, nullptr},
    };
    for (const Case& c : cases) {
        Search search;
        EXPECT_EQ(buildWordSearch(search, c.words.data(), static_cast<int>(c.words.size())), c.ok) << c.what;
        if (!c.ok) {
            EXPECT_EQ(search.getRoot(), nullptr) << c.what;
        }
        if (c.text) {
            EXPECT_EQ(textOf(search), c.text) << c.what;
        }
    }
    Search cut;
    const char* one[] = {w60.c_str()};
    ASSERT_TRUE(buildWordSearch(cut, one, 1));
    EXPECT_EQ(textOf(cut), "search( " + std::string(50, 'w') + " )");
}

TEST(SearchText, ReadableForms) {
    struct Case {
        SearchNode* node;
        const char* text;
    };
    // Unknown integer operators show as ER. NOT_AND and the unknown 77 both print nothing between
    // the children, so these two can't be told apart by the text.
    const Case cases[] = {
        {new SN_MatchAll(), "*"},
        {new SN_FindStr("Two Words"), "two words"},
        {new SN_StrTagCompare("artist", "Band"), "artist=Band"},
        {new SN_IntTagCompare("size", -3, SN_IntTagCompare::EQUAL), "size=-3"},
        {new SN_IntTagCompare("size", 7, SN_IntTagCompare::GREATER), "size>7"},
        {new SN_IntTagCompare("size", 7, SN_IntTagCompare::LESS), "size<7"},
        {new SN_IntTagCompare("size", 7, SN_IntTagCompare::GREATER_EQUAL), "size>=7"},
        {new SN_IntTagCompare("size", 7, SN_IntTagCompare::LESS_EQUAL), "size<=7"},
        {new SN_IntTagCompare("size", 7, SN_IntTagCompare::NOT_EQUAL), "size!=7"},
        {new SN_IntTagCompare("size", 7, 6), "sizeER7"},
        {new SN_Compound(SN_Compound::AND, always(), always()), " ( * & * ) "},
        {new SN_Compound(SN_Compound::OR, always(), always()), " ( * | * ) "},
        {new SN_Compound(SN_Compound::AND_NOT, always(), always()), " ( * ! * ) "},
        {new SN_Compound(SN_Compound::XOR, always(), always()), " ( * x * ) "},
        {new SN_Compound(SN_Compound::NOT_AND, always(), always()), " ( *  * ) "},
        {new SN_Compound(77, always(), always()), " ( *  * ) "},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(nodeText(c.node), c.text);
        delete c.node;
    }
    OneNode one(new SN_FindStr("x"));
    EXPECT_EQ(textOf(one.search), "search( x )");
    Search empty;
    EXPECT_EQ(textOf(empty), "search(  )");
}

TEST(SearchNormalise, TheFirstWordBecomesTheText) {
    auto text2 = [] { return new SN_FindStr("hello world"); };
    struct Case {
        const char* what;
        SearchNode* root;   // null for an empty search
        const char* text;
        const char* tree;
    };
    // In "one two three", "one" becomes the text, and the rest turns into one node per word, the
    // later word on the left: three & two. A single word takes its node with it: under an AND the
    // other side moves up, at the root a match-all takes its place.
    const Case cases[] = {
        {"empty search", nullptr, "", "search( * )"},
        {"one word", new SN_FindStr("alone"), "alone", "search( * )"},
        {"three words", new SN_FindStr("one two three"), "one", "search(  ( three & two )  )"},
        {"blanks around", new SN_FindStr("  one   two "), "one", "search( two )"},
        {"type and words",
         new SN_Compound(SN_Compound::AND, new SN_StrTagCompare("t", "a"), text2()), "hello",
         "search(  ( t=a & world )  )"},
        {"type and one word",
         new SN_Compound(SN_Compound::AND, new SN_StrTagCompare("t", "a"), new SN_FindStr("solo")), "solo",
         "search( t=a )"},
        {"words on the left", new SN_Compound(SN_Compound::AND, text2(), new SN_MatchAll()), "hello",
         "search(  ( world & * )  )"},
        {"one word on the left", new SN_Compound(SN_Compound::AND, new SN_FindStr("solo"), new SN_MatchAll()), "solo",
         "search( * )"},
        {"OR is left alone", new SN_Compound(SN_Compound::OR, text2(), new SN_MatchAll()), "",
         "search(  ( hello world | * )  )"},
        {"no words anywhere", new SN_IntTagCompare("n", 1, 0), "", "search( n=1 )"},
    };
    for (const Case& c : cases) {
        Search search;
        if (c.root) search.addTerm(c.root, SN_Compound::AND);
        // Under an OR a match need not contain the word, so it can't be pulled out; the text is
        // then empty, not null, and the tree stays as it was.
        EXPECT_STREQ(search.normalise(), c.text) << c.what;
        EXPECT_EQ(textOf(search), c.tree) << c.what;
        // A second pass keeps the text and the tree.
        EXPECT_STREQ(search.normalise(), c.text) << c.what;
        // On the second pass "world" is still in the tree but must not replace "hello": the text
        // found first is kept.
        EXPECT_EQ(textOf(search), c.tree) << c.what;
    }
}

TEST(SearchNodes, CloneWeightAndSetText) {
    SN_Compound tree(SN_Compound::AND,
                     new SN_Compound(SN_Compound::OR, new SN_FindStr("a"), new SN_StrTagCompare("t", "v")),
                     new SN_Compound(SN_Compound::XOR, new SN_IntTagCompare("n", 4, 2), new SN_MatchAll()));
    // A find string weighs 10, a string tag 3, an integer tag 1 and a match-all 0; the compounds
    // add nothing.
    EXPECT_EQ(tree.weight(), 10 + 3 + 1 + 0);
    SearchNode* copy = tree.clone();
    EXPECT_EQ(writeNode(copy).bytes, writeNode(&tree).bytes);
    delete copy;

    // setText stores what it is given; a clone of a find string is lower-cased again.
    SN_FindStr find("x");
    find.setText("MiXed");
    EXPECT_EQ(nodeText(&find), "MiXed");
    SearchNode* findCopy = find.clone();
    EXPECT_EQ(nodeText(findCopy), "mixed");
    delete findCopy;
    SN_StrTagCompare tag("t", "v");
    tag.setText("UP");
    EXPECT_EQ(nodeText(&tag), "t=UP");
    SN_IntTagCompare number("n", 1, 0);
    int32_t value = -42;
    // This node takes a pointer to an int32_t where the text nodes take characters, so the
    // argument has to suit the kind of node.
    number.setText(&value);
    EXPECT_EQ(nodeText(&number), "n=-42");
    SN_MatchAll all;
    all.setText("ignored");
    EXPECT_EQ(nodeText(&all), "*");
}

TEST(SearchNodes, AWordFilterSizedChainWritesAndCopies) {
    // The word filter joins one node per word; ten thousand words stay usable.
    Search chain;
    for (int i = 0; i < 10000; i++) chain.addTerm(new SN_FindStr("w"), SN_Compound::OR);
    Written written = writeSearch(chain);
    ASSERT_TRUE(written.ok);
    // 10000 find nodes of 4 bytes and 9999 compounds of 2 bytes make 59998.
    EXPECT_EQ(chain.wireSize(), static_cast<int>(written.bytes.size()));
    SearchNode* copy = chain.getRoot()->clone();
    // 10000 words at 10 each, so every word has been copied.
    EXPECT_EQ(copy->weight(), 100000);
    delete copy;
}

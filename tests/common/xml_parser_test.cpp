/*
 * Feeds small documents to XMLParser::parse and walks the XMLNode tree that comes back by child
 * index, by path or by attribute name. Three outcomes are kept apart: a root; a null root with
 * wasMalformed() false, when the text simply holds no element; and a null root with wasMalformed()
 * true. No test deletes a parsed root: the tree stays with its parser, and a later parse() or
 * reset() replaces it. Nodes built or copied by hand follow other rules, which the last tests
 * show.
 */
#include <gtest/gtest.h>

#include <string>

#include "common/xml/XMLNode.h"
#include "common/xml/XMLParser.h"

namespace {

// A missing attribute comes back as "", the same as an empty one; where the difference matters,
// check the bool of getAttributeValue. The text is copied into a std::string because value dies on
// return.
std::string attribute(XMLNode* node, const char* name) {
    zq_str value;
    XMLNode::getAttributeValue(node, name, value);
    return value.c_str();
}

// The input goes in by pointer and length, but the result is read as a C string, so a NUL in the
// output would cut it short.
std::string decoded(const std::string& raw) {
    zq_str out;
    XMLParser::decodeEntities(raw.data(), raw.size(), out);
    return out.c_str();
}

}  // namespace

TEST(XMLParser, ElementsAttributesCommentsAndText) {
    XMLParser parser;
    // The line breaks and indentation between the tags make no children, which is why <a> counts
    // two. The comment holds both a tag and a "--", so only "-->" may end it.
    XMLNode* root = parser.parse(
        "<a>\n"
        "  <!-- a comment with <tags> and -- dashes -->\n"
        "  <b label=\"1\"/>\n"
        "  <c x = \"one\"\ty=\"two\">first<d/>  last piece  </c>\n"
        "</a>\n");
    ASSERT_NE(root, nullptr);
    EXPECT_STREQ(root->getName(), "a");
    EXPECT_EQ(root->getParent(), nullptr);
    EXPECT_EQ(root->getChildren()->count(), 2);
    XMLNode* b = root->childAt(0);
    ASSERT_NE(b, nullptr);
    EXPECT_STREQ(b->getName(), "b");
    EXPECT_EQ(attribute(b, "label"), "1");
    EXPECT_EQ(b->getChildren()->count(), 0);
    // <c> mixes text and an element: "first" stands before <d/> and "  last piece  " after it. The
    // later piece replaces the earlier one and loses its leading blanks.
    XMLNode* c = root->childAt(1);
    ASSERT_NE(c, nullptr);
    // Blanks around '=' are read like none.
    EXPECT_EQ(attribute(c, "x"), "one");
    EXPECT_EQ(attribute(c, "y"), "two");
    // Attributes are indexed from 0 in document order; an index past the last one gives null.
    EXPECT_STREQ(c->attributeAt(1)->name.c_str(), "y");
    EXPECT_EQ(c->attributeAt(2), nullptr);
    // The last piece of text stays, with its trailing blanks.
    EXPECT_STREQ(c->getText(), "last piece  ");
    // Depth counts from 0 at the root: a is 0, c is 1, d is 2.
    EXPECT_EQ(c->childAt(0)->depth(), 2);
    EXPECT_EQ(root->childAt(2), nullptr);
    EXPECT_EQ(root->childAt(-1), nullptr);
}

TEST(XMLParser, NamesAreFoundWithoutRegardToCase) {
    XMLParser parser;
    XMLNode* root = parser.parse("<ui><strings><Strings_None LABEL=\"nothing\"/></strings></ui>");
    ASSERT_NE(root, nullptr);
    // The number is how many names follow and must match them, as they are variable arguments. The
    // path starts below the root, so "ui" is not part of it.
    XMLNode* none = XMLNode::findPath(root, 2, "STRINGS", "STRINGS_NONE");
    ASSERT_NE(none, nullptr);
    EXPECT_EQ(attribute(none, "label"), "nothing");
    // A null name is passed over and does not stand for a level: STRINGS, null, strings_none finds
    // the direct child of <strings>.
    EXPECT_EQ(XMLNode::findPath(root, 3, "STRINGS", nullptr, "strings_none"), none);
    EXPECT_EQ(XMLNode::findPath(root, 2, "STRINGS", "STRINGS_ADDED"), nullptr);
    EXPECT_EQ(XMLNode::findPath(nullptr, 1, "STRINGS"), nullptr);
    // The preset shows that a failed lookup empties the output instead of leaving the old text in
    // it.
    zq_str value("stale");
    EXPECT_FALSE(XMLNode::getAttributeValue(none, "text", value));
    EXPECT_STREQ(value.c_str(), "");
    EXPECT_FALSE(XMLNode::getAttributeValue(nullptr, "label", value));
}

TEST(XMLParser, EntitiesAndCharacterReferencesAreDecodedOnce) {
    struct Case {
        const char* raw;
        const char* value;
    };
    // Worked values: 8364 is 0x20AC, three UTF-8 bytes E2 82 AC; 256 is 0x100, two bytes C4 80;
    // 233 becomes the lone byte E9, so decoded text need not be valid UTF-8. 1114111 is 0x10FFFF,
    // the last Unicode code point, hence 1114112 stays as written, and so does 55296 (0xD800), a
    // surrogate.
    const Case cases[] = {
        {"fish &amp; chips", "fish & chips"},
        {"&#65;BC", "ABC"},
        {"&lt;&gt;&apos;&quot;", "<>'\""},
        // One pass: an escaped entity stays an entity.
        {"&amp;lt;", "&lt;"},
        {"&amp;#65;", "&#65;"},
        {"&#38;amp;", "&amp;"},
        // References above 255 become UTF-8; those up to 255 one byte.
        {"&#233;", "\xE9"},
        {"&#8364;", "\xE2\x82\xAC"},
        {"&#256;", "\xC4\x80"},
        {"&#128512;", "\xF0\x9F\x98\x80"},
        {"&#1114111;", "\xF4\x8F\xBF\xBF"},
        {"&#0065;", "A"},
        // What is not a known entity or a whole decimal reference stays as written.
        {"&#1114112;", "&#1114112;"},
        {"&#99999999999999999999;", "&#99999999999999999999;"},
        {"&#55296;", "&#55296;"},
        {"&#0;", "&#0;"},
        {"&#x41;", "&#x41;"},
        {"&#;", "&#;"},
        {"&#65", "&#65"},
        {"&nbsp;", "&nbsp;"},
        {"&amp", "&amp"},
        {"&", "&"},
        {"a &", "a &"},
        {"100%s %n", "100%s %n"},
    };
    for (const Case& c : cases) {
        // The raw texts contain no double quote, so each can also stand inside the quoted
        // attribute below.
        EXPECT_EQ(decoded(c.raw), c.value) << c.raw;
        // The same through a whole document.
        std::string document = std::string("<a v=\"") + c.raw + "\"/>";
        XMLParser parser;
        XMLNode* root = parser.parse(document.c_str());
        ASSERT_NE(root, nullptr) << c.raw;
        EXPECT_EQ(attribute(root, "v"), c.value) << c.raw;
    }
}

TEST(XMLParser, DeclarationsAndOddStructure) {
    struct Case {
        const char* what;
        const char* text;
        const char* root;        // null: no root
        // Direct children of the root only; not looked at when root is null.
        int children;
    };
    // Some counts need a trace. In "<ui><s></t><u/></ui>" the </t> closes s, so u becomes a second
    // child of ui. In "<ui><s><t>" t hangs under s, so ui has one child. The embedded NUL ends the
    // C string before <t/>, which leaves one child as well.
    const Case cases[] = {
        {"declaration line", "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<ui><s/></ui>", "ui", 1},
        {"byte order mark and declaration", "\xEF\xBB\xBF<?xml version=\"1.0\"?><ui/>", "ui", 0},
        {"processing instruction inside", "<ui><?skin default?><s/></ui>", "ui", 1},
        {"only a comment", "<!-- nothing here -->", nullptr, 0},
        {"empty text", "", nullptr, 0},
        {"blanks only", " \r\n\t ", nullptr, 0},
        {"plain text", "just words", nullptr, 0},
        {"document type ends the reading", "<ui><s/><!DOCTYPE x><t/></ui>", "ui", 1},
        {"document type first", "<!DOCTYPE ui><ui/>", nullptr, 0},
        {"closing names are not compared", "<ui><s></t><u/></ui>", "ui", 2},
        {"surplus closing tag", "<ui/></x></y><later/>text", "ui", 0},
        {"unclosed elements", "<ui><s><t>", "ui", 1},
        {"unterminated comment", "<ui><s/><!-- never ends", "ui", 1},
        {"a quoted '>' does not end a tag", "<ui a=\"1 > 0\"><s/></ui>", "ui", 1},
        {"empty tag", "<><s/></>", "", 1},
        {"a NUL ends the text", "<ui><s/>\0<t/></ui>", "ui", 1},
    };
    for (const Case& c : cases) {
        XMLParser parser;
        XMLNode* root = parser.parse(c.text);
        // Comes before the root check because a null root alone does not mean malformed input.
        EXPECT_FALSE(parser.wasMalformed()) << c.what;
        if (!c.root) {
            EXPECT_EQ(root, nullptr) << c.what;
            continue;
        }
        ASSERT_NE(root, nullptr) << c.what;
        EXPECT_STREQ(root->getName(), c.root) << c.what;
        EXPECT_EQ(root->getChildren()->count(), c.children) << c.what;
    }
    // The table only counts children; this also shows that the quoted '>' stays part of the value.
    XMLParser parser;
    XMLNode* root = parser.parse("<ui a=\"1 > 0\"/>");
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(attribute(root, "a"), "1 > 0");
}

TEST(XMLParser, MalformedInputGivesNoDocument) {
    // Several of these hold whole elements before the fault, and one even a complete <ui> before
    // the last '<'. They still give no root: a caller never gets part of a malformed document.
    const char* cases[] = {
        "<ui><STRINGS><STRINGS_NONE label=\"x\"",          // tag never closed
        "<ui><STRINGS_NONE label=\"x/></ui>",              // value never closed
        "<ui><STRINGS_NONE label='x'/></ui>",              // single quotes
        "<ui><STRINGS_NONE label/></ui>",                  // attribute without value
        "<ui><STRINGS_NONE label x=\"1\"/></ui>",          // a name followed by another
        "<ui><STRINGS_NONE label=x/></ui>",                // value without quotes
        "<ui><STRINGS_NONE =\"x\"/></ui>",                 // value without name
        "<?xml version=\"1.0\"",                           // declaration never closed
        "<ui><STRINGS_NONE label=\"a\"b=\"c\"/></ui><",    // a lone '<' at the end
        "<",
        "<<<<<<<<",
    };
    for (const char* text : cases) {
        // A fresh parser for each text, so the flag cannot come from the case before.
        XMLParser parser;
        EXPECT_EQ(parser.parse(text), nullptr) << text;
        EXPECT_TRUE(parser.wasMalformed()) << text;
    }
}

TEST(XMLParser, ANewParseReplacesTheOldTree) {
    XMLParser parser;
    // Top-level siblings after a surplus closing tag are freed with the root.
    XMLNode* first = parser.parse("<a><b><c/></b></a></x><d><e/></d>");
    ASSERT_NE(first, nullptr);
    // From here on first points to a freed tree and must not be read.
    XMLNode* second = parser.parse("<z q=\"1\"/>");
    ASSERT_NE(second, nullptr);
    EXPECT_STREQ(second->getName(), "z");
    parser.reset();
    EXPECT_EQ(parser.parse("<!-- -->"), nullptr);
}

TEST(XMLParser, DeepNestingIsReadCopiedAndFreed) {
    // Reading, copying or freeing by recursion would take one stack frame per level. At 100 bytes
    // each, 200000 levels need 20 MB, more than the usual 8 MB stack on Linux.
    const int depth = 200000;
    std::string text;
    for (int i = 0; i < depth; i++) text += "<e>";
    text += "<leaf v=\"deep\"/>";
    XMLParser parser;
    XMLNode* root = parser.parse(text.c_str());
    ASSERT_NE(root, nullptr);
    XMLNode* node = root;
    while (node->childAt(0)) node = node->childAt(0);
    // The first <e> is the root at depth 0 and the last one is at 199999, so the leaf is at
    // 200000.
    EXPECT_EQ(node->depth(), depth);
    EXPECT_EQ(attribute(node, "v"), "deep");
    // The copy belongs to the test, which deletes it; the parser frees its own chain.
    XMLNode* copy = new XMLNode(*root);
    XMLNode* copied = copy;
    while (copied->childAt(0)) copied = copied->childAt(0);
    EXPECT_EQ(copied->depth(), depth);
    EXPECT_EQ(attribute(copied, "v"), "deep");
    delete copy;
}

TEST(XMLNode, BuildingAndCopying) {
    XMLNode root("root", nullptr);
    // Passing a parent to the constructor joins the child to it, so no addChild is needed, and
    // deleteChildren() below frees it.
    XMLNode* child = new XMLNode("child", &root);
    child->appendAttribute("label", "one");
    child->setText("words");
    XMLNode* grandchild = new XMLNode("grand", child);
    grandchild->appendAttribute("k", "v");

    // Copies the whole subtree: the grandchild is a new node whose parent is the copy. The copy is
    // declared after root and so is destroyed first, while its parent pointer is still valid.
    XMLNode copy(*child);
    EXPECT_EQ(copy.getParent(), &root);              // keeps the parent pointer...
    EXPECT_EQ(root.getChildren()->count(), 1);       // ...without joining it
    EXPECT_STREQ(copy.getName(), "child");
    EXPECT_STREQ(copy.getText(), "words");
    EXPECT_EQ(attribute(&copy, "LABEL"), "one");
    XMLNode* grandCopy = copy.childAt(0);
    ASSERT_NE(grandCopy, nullptr);
    EXPECT_NE(grandCopy, grandchild);
    EXPECT_EQ(grandCopy->getParent(), &copy);
    EXPECT_EQ(attribute(grandCopy, "k"), "v");

    XMLNode* moved = new XMLNode("moved", nullptr);
    root.addChild(moved);
    EXPECT_EQ(moved->getParent(), &root);
    EXPECT_EQ(root.findChild("MOVED"), moved);
    // removeChild only unlinks; the node goes back to the caller, who has to delete it.
    root.removeChild(moved);
    EXPECT_EQ(root.findChild("moved"), nullptr);
    delete moved;
    root.deleteChildren();
    EXPECT_EQ(root.getChildren()->count(), 0);
}

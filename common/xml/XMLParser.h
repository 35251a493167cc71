#pragma once
#include <cstddef>
#include "common/list/LL.h"
#include "common/xml/XMLNode.h"
#include "zqmin/string/zq_str.h"

// A small non-validating reader for the user-interface text file. It reads
// elements, double-quoted attributes, comments, the five predefined entities and
// decimal character references; an XML declaration or processing instruction is
// skipped, and a '<!' that does not open a comment ends the document quietly. A
// '>' inside a quoted attribute value does not end its tag.
// Malformed input (an unfinished tag, a broken attribute) rejects the whole
// document, so no half-read texts are used.
class XMLParser {
public:
    XMLParser();
    virtual ~XMLParser();

    // The root element (the first one created), kept until the next parse or the
    // parser's end; null when the text holds no element or is malformed.
    XMLNode* parse(const char* text);
    // Deletes every tree of the last parse.
    void reset();
    // True when the last parse met malformed input.
    bool wasMalformed() const { return malformed; }

    // Replaces the entities and decimal character references of an attribute
    // value in one pass; references above 255 become UTF-8, unknown or invalid
    // ones stay as written.
    static void decodeEntities(const char* from, size_t count, zq_str& out);

private:
    bool parseNext();
    bool parseTag(size_t from, size_t to);
    bool parseAttributes(size_t from, size_t to);
    size_t findTagEnd(size_t from) const;
    size_t find(const char* pattern, size_t from) const;
    void skipBlanks(size_t& position, size_t end) const;

    size_t tokenStart;
    size_t cursor;
    const char* textStart;
    size_t textLength;
    zq_str scratch;
    XMLNode* current;
    LL nodes;
    bool malformed;
};

extern XMLParser g_xmlParser;

#include "common/xml/XMLParser.h"

#include <cstring>
#include <string>
#include <vector>

namespace {

bool isBlank(char c) { return c == ' ' || c == '\r' || c == '\n' || c == '\t'; }

const size_t NOT_FOUND = static_cast<size_t>(-1);

struct Entity {
    const char* name;   // without '&', with ';'
    char character;
};

const Entity ENTITIES[] = {{"amp;", '&'}, {"lt;", '<'}, {"gt;", '>'}, {"apos;", '\''}, {"quot;", '"'}};

void appendUtf8(std::string& out, unsigned long code) {
    if (code < 0x80) {
        out += static_cast<char>(code);
    } else if (code < 0x800) {
        out += static_cast<char>(0xC0 | (code >> 6));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
        out += static_cast<char>(0xE0 | (code >> 12));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (code >> 18));
        out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    }
}

// A decimal character reference "&#digits;" at text (which starts with '&');
// its length, or 0 when there is none or its code cannot be a character.
size_t characterReference(const char* text, size_t left, unsigned long& code) {
    if (left < 4 || text[1] != '#') return 0;
    size_t i = 2;
    code = 0;
    while (i < left && text[i] >= '0' && text[i] <= '9') {
        code = code * 10 + static_cast<unsigned long>(text[i] - '0');
        if (code > 0x10FFFF) return 0;
        i++;
    }
    if (i == 2 || i >= left || text[i] != ';') return 0;
    // NUL would cut the text; surrogates are no characters.
    if (code == 0 || (code >= 0xD800 && code <= 0xDFFF)) return 0;
    return i + 1;
}

}  // namespace

XMLParser::XMLParser()
    : tokenStart(0), cursor(0), textStart(nullptr), textLength(0), current(nullptr), malformed(false) {}

XMLParser::~XMLParser() { reset(); }

void XMLParser::reset() {
    // Every top-level element (the root and any siblings after a surplus closing
    // tag) is deleted with its subtree; nested ones go with their parents. The
    // top-level ones are picked out first, because deleting one frees the nested
    // elements that follow it in the list.
    std::vector<XMLNode*> topLevel;
    for (LLNode* n = nullptr; void* e = LL::nextElement(&nodes, n);) {
        XMLNode* node = static_cast<XMLNode*>(e);
        if (!node->getParent()) topLevel.push_back(node);
    }
    nodes.clear();
    for (XMLNode* node : topLevel) delete node;
    current = nullptr;
    textStart = nullptr;
    textLength = 0;
    cursor = tokenStart = 0;
}

XMLNode* XMLParser::parse(const char* text) {
    reset();
    malformed = false;
    textStart = text ? text : "";
    textLength = strlen(textStart);
    while (parseNext()) {
    }
    if (malformed) reset();
    textStart = nullptr;
    textLength = 0;
    return static_cast<XMLNode*>(nodes.get(0));
}

void XMLParser::decodeEntities(const char* from, size_t count, zq_str& out) {
    std::string decoded;
    decoded.reserve(count);
    for (size_t i = 0; i < count;) {
        if (from[i] != '&') {
            decoded += from[i++];
            continue;
        }
        size_t left = count - i;
        unsigned long code = 0;
        if (size_t used = characterReference(from + i, left, code)) {
            if (code <= 255)
                decoded += static_cast<char>(code);
            else
                appendUtf8(decoded, code);
            i += used;
            continue;
        }
        bool replaced = false;
        for (const Entity& entity : ENTITIES) {
            size_t n = strlen(entity.name);
            if (left > n && strncmp(from + i + 1, entity.name, n) == 0) {
                decoded += entity.character;
                i += n + 1;
                replaced = true;
                break;
            }
        }
        if (!replaced) decoded += from[i++];
    }
    out = decoded.c_str();
}

size_t XMLParser::find(const char* pattern, size_t from) const {
    if (from >= textLength) return NOT_FOUND;
    const char* hit = strstr(textStart + from, pattern);
    return hit ? static_cast<size_t>(hit - textStart) : NOT_FOUND;
}

// The '>' that ends the tag starting at from; a '>' inside a quoted value does
// not end it.
size_t XMLParser::findTagEnd(size_t from) const {
    bool quoted = false;
    for (size_t i = from; i < textLength; i++) {
        char c = textStart[i];
        if (c == '"') quoted = !quoted;
        else if (c == '>' && !quoted) return i;
    }
    return NOT_FOUND;
}

void XMLParser::skipBlanks(size_t& position, size_t end) const {
    while (position < end && isBlank(textStart[position])) position++;
}

bool XMLParser::parseNext() {
    if (cursor >= textLength) return false;
    skipBlanks(cursor, textLength);
    if (cursor >= textLength) return false;
    tokenStart = cursor;
    const char* at = textStart + cursor;

    if (at[0] != '<') {
        // Text content up to the next tag; only the last piece inside an element stays.
        size_t end = cursor;
        while (end < textLength && textStart[end] != '<') end++;
        if (current) {
            scratch = "";
            scratch.append(at, static_cast<int>(end - cursor));
            current->setText(scratch.c_str());
        }
        cursor = end;
        return cursor < textLength;
    }

    if (at[1] == '!') {
        if (at[2] == '-' && at[3] == '-') {
            size_t end = find("-->", cursor + 4);
            cursor = end == NOT_FOUND ? textLength : end + 3;
            return true;
        }
        // A document type or similar declaration: the rest is not read.
        return false;
    }
    if (at[1] == '?') {
        // The XML declaration (or a processing instruction) says nothing we use.
        size_t end = find("?>", cursor + 2);
        if (end == NOT_FOUND) {
            malformed = true;
            return false;
        }
        cursor = end + 2;
        return true;
    }

    size_t end = findTagEnd(cursor + 1);
    if (end == NOT_FOUND) {
        malformed = true;
        return false;
    }
    if (at[1] == '/') {
        // The name of a closing tag is not compared with the element it closes.
        if (current) current = current->getParent();
        cursor = end + 1;
        return true;
    }
    bool selfClosing = end > cursor + 1 && textStart[end - 1] == '/';
    XMLNode* node = new XMLNode("", current);
    nodes.append(node);
    current = node;
    if (!parseTag(cursor + 1, selfClosing ? end - 1 : end)) {
        malformed = true;
        return false;
    }
    cursor = end + 1;
    if (selfClosing) {
        current = current->getParent();
        return true;
    }
    return cursor < textLength;
}

bool XMLParser::parseTag(size_t from, size_t to) {
    size_t nameEnd = from;
    while (nameEnd < to && !isBlank(textStart[nameEnd])) nameEnd++;
    scratch = "";
    scratch.append(textStart + from, static_cast<int>(nameEnd - from));
    current->setName(scratch.c_str());
    skipBlanks(nameEnd, to);
    return parseAttributes(nameEnd, to);
}

bool XMLParser::parseAttributes(size_t from, size_t to) {
    current->deleteAttributes();
    size_t pos = from;
    skipBlanks(pos, to);
    while (pos < to) {
        size_t nameStart = pos;
        while (pos < to && !isBlank(textStart[pos]) && textStart[pos] != '=') pos++;
        if (pos == nameStart || pos >= to) return false;
        zq_str name;
        name.append(textStart + nameStart, static_cast<int>(pos - nameStart));
        skipBlanks(pos, to);
        if (pos >= to || textStart[pos] != '=') return false;
        pos++;
        skipBlanks(pos, to);
        if (pos >= to || textStart[pos] != '"') return false;
        size_t valueStart = ++pos;
        while (pos < to && textStart[pos] != '"') pos++;
        if (pos >= to) return false;
        zq_str value;
        decodeEntities(textStart + valueStart, pos - valueStart, value);
        current->appendAttribute(name.c_str(), value.c_str());
        pos++;
        skipBlanks(pos, to);
    }
    return true;
}

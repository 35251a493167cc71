#pragma once
#include "zqmin/string/zq_str.h"

class XMLNode;

// The 88 numbered message texts and every keyed text, each with its built-in
// English text as fallback. Texts come from the element "STRINGS" of "ui.xml":
// one element per key, whose attribute "label" holds the text. Every text is data
// from outside: print it through "%s", never as a format.
class XMLStringTable {
public:
    static constexpr int TEXT_COUNT = 88;

    XMLStringTable();
    virtual ~XMLStringTable();

    // Keeps the root (or null) and sets every numbered text from it.
    void load(XMLNode* root);
    // Text 1 to 88; null for any other index.
    const char* get(int index) const;
    // Replaces the string with the key's label when the loaded file gives one.
    void lookup(const char* key, zq_str& text);
    // The text shown for a key: its label, or the English text.
    zq_str text(const char* key, const char* english);
    // The key's label, or the empty text.
    zq_str getText(const char* key);

    // The key and built-in text of a numbered slot (1 to 88); null otherwise.
    static const char* keyOf(int index);
    static const char* englishOf(int index);

private:
    bool findLabel(const char* key, zq_str& out);

    zq_str texts[TEXT_COUNT + 1];
    XMLNode* document;
};

extern XMLStringTable g_xmlStringTable;

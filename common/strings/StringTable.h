#pragma once
#include "zqmin/string/zq_str.h"

// The language table: the lines of a plain language file ("default.str", or the
// file chosen with "lang"), line k in slot k. No text the program shows is taken
// from it.
class StringTable {
public:
    StringTable();
    virtual ~StringTable();

    // A new set of count empty texts.
    void init(int count);
    // Ignored for an index outside the table.
    void set(int index, const char* text);
    // The text of a slot, or null outside the table.
    const char* get(int index) const;
    int getCount() const { return count; }
    // Reads the file's lines into slots 0, 1, ...; the number of lines read.
    int load(const char* path);
    // Each slot through the console, as it is.
    void print();

private:
    void freeTexts();
    int count;
    zq_str* texts;
};

extern StringTable g_stringTable;

// Fills the language table with the built-in texts, then the file's lines; on the
// first call also makes the four priority names.
void loadStrings(const char* path);
// The name of a download priority (0 low to 3 highest), "" for any other value.
const char* priorityName(int priority);
void freePriorityNames();
// The labels of the special tags that have a message text take those texts.
void relabelSpecialTags();

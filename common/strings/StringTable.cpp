/*
 * Holds a table with one slot per line of a language file, and four priority names taken from the
 * XML string table. loadStrings makes 89 slots, fills 1 to 88 with built-in texts and then lets
 * the file's lines overwrite them from slot 0 on. The priority names are made only when absent, so
 * the XML table must be loaded before that for its labels to appear.
 */
#include "common/strings/StringTable.h"

#include <cstdio>
#include <cstring>

#include "common/meta/OneByteTags.h"
#include "common/strings/XMLStringTable.h"
#include "common/output/UIGateway.h"
#include "zqmin/fs/zq_fs.h"

namespace {

const int LINE_BUFFER = 1024;
const int PRIORITY_COUNT = 4;

// Made on the first load of the language table, freed by the options at exit.
zq_str* priorityNames = nullptr;

void makePriorityNames() {
    static const char* const english[PRIORITY_COUNT] = {"Low", "Normal", "High", "Highest"};
    static const char* const keys[PRIORITY_COUNT] = {"low", "normal", "high", "highest"};
    priorityNames = new zq_str[PRIORITY_COUNT];
    for (int i = 0; i < PRIORITY_COUNT; i++) {
        // The English name goes in first because lookup leaves the text alone when the key has no
        // label.
        priorityNames[i] = english[i];
        g_xmlStringTable.lookup(keys[i], priorityNames[i]);
    }
}

}  // namespace

StringTable::StringTable() : count(0), texts(nullptr) {}

StringTable::~StringTable() { freeTexts(); }

void StringTable::freeTexts() {
    delete[] texts;
    texts = nullptr;
    count = 0;
}

void StringTable::init(int newCount) {
    // This also sets the count to 0, so a request for zero or fewer slots leaves a valid empty
    // table.
    freeTexts();
    if (newCount <= 0) return;
    texts = new zq_str[newCount];
    count = newCount;
}

void StringTable::set(int index, const char* text) {
    if (index >= 0 && index < count) texts[index] = text ? text : "";
}

const char* StringTable::get(int index) const {
    return index >= 0 && index < count ? texts[index].c_str() : nullptr;
}

int StringTable::load(const char* path) {
    FILE* f = zq_open_text_file(path);
    if (!f) return 0;
    char line[LINE_BUFFER];
    int lines = 0;
    // A line longer than the buffer comes in pieces, each counting as a line.
    while (fgets(line, sizeof line, f)) {
        line[strcspn(line, "\n")] = 0;
        // Removes the CR that a line ending in CR LF may still carry.
        line[strcspn(line, "\r")] = 0;
        set(lines, line);
        // Lines past the last slot are counted too, although set ignores them.
        lines++;
    }
    fclose(f);
    return lines;
}

void StringTable::print() {
    if (!g_uiGateway) return;
    for (int i = 0; i < count; i++) g_uiGateway->printLine("%s", texts[i].c_str());
}

void loadStrings(const char* path) {
    g_stringTable.init(XMLStringTable::TEXT_COUNT + 1);
    for (int i = 1; i <= XMLStringTable::TEXT_COUNT; i++) g_stringTable.set(i, XMLStringTable::englishOf(i));
    g_stringTable.load(path);
    if (!priorityNames) makePriorityNames();
}

const char* priorityName(int priority) {
    if (priority < 0 || priority >= PRIORITY_COUNT) return "";
    static const char* const english[PRIORITY_COUNT] = {"Low", "Normal", "High", "Highest"};
    return priorityNames ? priorityNames[priority].c_str() : english[priority];
}

void freePriorityNames() {
    delete[] priorityNames;
    // With the pointer null, priorityName falls back to English and the next loadStrings makes the
    // names again.
    priorityNames = nullptr;
}

void relabelSpecialTags() {
    const char* texts[11];
    // Takes texts 52 to 62. The pointers lead into the XML table's own strings.
    for (int i = 0; i < 11; i++) texts[i] = g_xmlStringTable.get(52 + i);
    relabelSpecialTags(texts);
}

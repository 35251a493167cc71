/*
 * Parses INI text into sections that keep their entries in file order, and answers lookups from
 * memory. LineReader cuts the stream into lines and addLine appends each entry to the newest
 * section, so a key's place in the file decides where it belongs. The typed getters share one
 * lookup, and the indexed ones first build a name such as "server[2]". Loading again adds to the
 * sections already there, and the first match still wins.
 */
#include "common/text/IniFile.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "zqmin/file/zq_file.h"
#include "zqmin/fs/zq_fs.h"

namespace {

// Lines are taken up to 1,023 characters at a time; a longer line goes on in
// the next piece.
constexpr int LINE_PIECE = 1023;

// Reads the file piece by piece the way a line-oriented read does: up to and
// including a line feed, or LINE_PIECE characters.
class LineReader {
public:
    explicit LineReader(zq_file* f) : file(f), start(0), end(0) {}

    bool next(char* line) {
        int n = 0;
        while (n < LINE_PIECE) {
            // At the end of the stream the characters gathered so far are still returned, so a
            // last line without a line feed is kept.
            if (start == end && !refill()) break;
            char c = buffer[start++];
            line[n++] = c;
            if (c == '\n') break;
        }
        // n can reach LINE_PIECE, so the caller's array needs one more character for this zero.
        line[n] = 0;
        // A blank line still holds its line feed here, so zero characters can only mean the end.
        return n > 0;
    }

private:
    bool refill() {
        int got = file->read(buffer, sizeof buffer);
        start = 0;
        // A negative count is treated like the end of the stream.
        end = got > 0 ? got : 0;
        return end > 0;
    }
    zq_file* file;
    char buffer[4096];
    int start;
    int end;
};

zq_str indexed(const char* name, int i) {
    zq_str text;
    // A null name becomes empty text, so index 3 gives "[3]".
    text.format("%s[%d]", name ? name : "", i);
    return text;
}

}  // namespace

// The unnamed first section also guarantees that addLine finds a last section to append to.
IniFile::IniFile() { sections.push_back(Section()); }

IniFile::~IniFile() {}

bool IniFile::load(const char* path) {
    if (!path) return false;
    std::unique_ptr<zq_file> file(zq_open_file(path, ZQ_READ));
    if (!file) return false;
    loadFrom(file.get());
    return true;
}

void IniFile::loadFrom(zq_file* file) {
    if (!file) return;
    LineReader reader(file);
    char line[LINE_PIECE + 1];
    while (reader.next(line)) {
        line[std::strcspn(line, "\n")] = 0;
        line[std::strcspn(line, "\r")] = 0;
        addLine(line);
    }
}

void IniFile::addLine(const char* line) {
    if (line[0] == '[') {
        // The last ']' closes the header, so "[server[2]]" gives the name "server[2]", which the
        // indexed getters ask for.
        const char* close = std::strrchr(line, ']');
        if (!close) return;  // a '[' line without ']' is ignored
        Section section;
        section.name.append(line + 1, int(close - line - 1));
        sections.push_back(std::move(section));
        return;
    }
    // Only a ';' in the first column starts a comment; later in a line it is part of the key or
    // value.
    if (line[0] == ';') return;
    // The first '=' splits the line, so "a=b=c" gives key "a" and value "b=c". Blanks are kept: "a
    // = 1" has the key "a " and is not found as "a".
    const char* equals = std::strchr(line, '=');
    if (!equals) return;
    Entry entry;
    entry.key.append(line, int(equals - line));
    entry.value = equals + 1;
    sections.back().entries.push_back(std::move(entry));
}

// The pointer returned leads into the stored entry, so it must be used before the sections change.
// Of repeated keys in a section, the first wins.
const char* IniFile::lookup(const char* section, const char* key) {
    if (!section || !key) return nullptr;
    for (Section& s : sections) {
        if (zq_stricmp(s.name.c_str(), section) != 0) continue;
        // Only the first section of that name is searched.
        for (Entry& e : s.entries)
            if (zq_stricmp(e.key.c_str(), key) == 0) return e.value.c_str();
        return nullptr;
    }
    return nullptr;
}

bool IniFile::getString(const char* section, const char* key, zq_str& out) {
    const char* value = lookup(section, key);
    if (!value) return false;
    out = value;
    return true;
}

bool IniFile::getInt(const char* section, const char* key, int& out) {
    const char* value = lookup(section, key);
    if (!value) return false;
    errno = 0;
    long number = std::strtol(value, nullptr, 10);
    // Where long is wider than int, the value is held at the int limits: "5000000000" gives
    // 2147483647.
    if (number > INT_MAX) number = INT_MAX;
    if (number < INT_MIN) number = INT_MIN;
    out = int(number);
    return true;
}

bool IniFile::getBool(const char* section, const char* key, bool& out) {
    const char* value = lookup(section, key);
    if (!value) return false;
    // Any other value, "1" and "yes" included, sets out to false, and the call still returns true
    // because the key exists.
    out = zq_stricmp(value, "true") == 0;
    return true;
}

bool IniFile::getStringSectionIndex(const char* section, int i, const char* key, zq_str& out) {
    // The temporary name lives until the whole call has returned, so its c_str() stays valid
    // throughout the lookup.
    return getString(indexed(section, i).c_str(), key, out);
}
bool IniFile::getStringKeyIndex(const char* section, const char* key, int i, zq_str& out) {
    return getString(section, indexed(key, i).c_str(), out);
}
bool IniFile::getStringBothIndex(const char* section, int i, const char* key, int j, zq_str& out) {
    return getString(indexed(section, i).c_str(), indexed(key, j).c_str(), out);
}
bool IniFile::getIntSectionIndex(const char* section, int i, const char* key, int& out) {
    return getInt(indexed(section, i).c_str(), key, out);
}
bool IniFile::getIntKeyIndex(const char* section, const char* key, int i, int& out) {
    return getInt(section, indexed(key, i).c_str(), out);
}
bool IniFile::getIntBothIndex(const char* section, int i, const char* key, int j, int& out) {
    return getInt(indexed(section, i).c_str(), indexed(key, j).c_str(), out);
}
bool IniFile::getBoolSectionIndex(const char* section, int i, const char* key, bool& out) {
    return getBool(indexed(section, i).c_str(), key, out);
}
bool IniFile::getBoolKeyIndex(const char* section, const char* key, int i, bool& out) {
    return getBool(section, indexed(key, i).c_str(), out);
}
bool IniFile::getBoolBothIndex(const char* section, int i, const char* key, int j, bool& out) {
    return getBool(indexed(section, i).c_str(), indexed(key, j).c_str(), out);
}

#pragma once
#include <vector>
#include "zqmin/string/zq_str.h"

class zq_file;

// A reader for INI-style files: "[section]" headers, ';' comments and
// key=value lines. Keys before any header belong to a first section with an
// empty name. Lookups ignore ASCII case and search only the first section of
// the name asked for.
class IniFile {
public:
    IniFile();
    ~IniFile();
    IniFile(const IniFile&) = delete;
    IniFile& operator=(const IniFile&) = delete;

    // False when the file cannot be opened.
    bool load(const char* path);
    // Reads the lines of an open stream from its position to its end.
    void loadFrom(zq_file* file);

    // True when the key exists (out set), false otherwise (out untouched).
    bool getString(const char* section, const char* key, zq_str& out);
    // The value as a decimal integer, 0 when it does not start with one.
    bool getInt(const char* section, const char* key, int& out);
    // True when the value is "true" in any case.
    bool getBool(const char* section, const char* key, bool& out);

    // Indexed variants: the section and/or key name is built with "%s[%d]".
    bool getStringSectionIndex(const char* section, int i, const char* key, zq_str& out);
    bool getStringKeyIndex(const char* section, const char* key, int i, zq_str& out);
    bool getStringBothIndex(const char* section, int i, const char* key, int j, zq_str& out);
    bool getIntSectionIndex(const char* section, int i, const char* key, int& out);
    bool getIntKeyIndex(const char* section, const char* key, int i, int& out);
    bool getIntBothIndex(const char* section, int i, const char* key, int j, int& out);
    bool getBoolSectionIndex(const char* section, int i, const char* key, bool& out);
    bool getBoolKeyIndex(const char* section, const char* key, int i, bool& out);
    bool getBoolBothIndex(const char* section, int i, const char* key, int j, bool& out);

private:
    struct Entry {
        zq_str key;
        zq_str value;
    };
    struct Section {
        zq_str name;
        std::vector<Entry> entries;
    };
    void addLine(const char* line);
    const char* lookup(const char* section, const char* key);
    std::vector<Section> sections;
};

#pragma once
#include <cstdint>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

class FileList;
class FileMeta;

// The known files of one run of the hash thread, looked up by name as stored
// so that a run over thousands of unchanged files never walks the whole list
// per file, and the entries a file of this run has already taken, so that two
// shared files with the same content each keep a record of their own.
//
// Used by the hash thread alone; the entries belong to the known-files list,
// which deletes none while a run is under way. The caller holds the list's
// lock whenever it reads an entry found here.
class KnownFileIndex {
public:
    // Indexes every entry of the list (takes the list's lock) and forgets
    // what the previous run took.
    void rebuild(FileList* known);
    void add(FileMeta* entry);
    // Before an entry's name changes; add it again afterwards.
    void remove(FileMeta* entry);

    // The entry for a file of that size, date and name, compared with the
    // name as it was stored, that no other file of this run took; null when
    // there is none, or when entries of different content could be it.
    FileMeta* find(uint32_t size, uint32_t date, const char* name);

    void take(FileMeta* entry) { taken.insert(entry); }
    bool isTaken(FileMeta* entry) const { return taken.count(entry) != 0; }
    void clear();

private:
    // A name cut where the Name tag cuts it.
    static std::string keyOf(const char* name);

    std::unordered_map<std::string, std::vector<FileMeta*>> byName;
    std::unordered_set<const FileMeta*> taken;
};

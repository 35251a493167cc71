#pragma once
#include <cstddef>
#include <cstdint>
#include <string_view>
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
//
// Open addressing with linear probing over the entry pointers, at most half
// full, keyed by the name; a removed entry leaves a marker until the next
// growth. Whether an entry is taken is kept in its slot.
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

    void take(FileMeta* entry);
    bool isTaken(FileMeta* entry);
    void clear();

private:
    static constexpr uintptr_t TAKEN = 1;
    static constexpr uintptr_t REMOVED = 2;

    size_t home(const char* name) const;
    size_t slotFor(std::string_view key) const;
    // The slot of that entry; slots.size() when it is not indexed.
    size_t slotOf(FileMeta* entry) const;
    void grow();
    static FileMeta* entryIn(uintptr_t slot) { return reinterpret_cast<FileMeta*>(slot & ~TAKEN); }
    static bool live(uintptr_t slot) { return slot != 0 && slot != REMOVED; }

    std::vector<uintptr_t> slots;
    // Slots holding an entry or a removal marker.
    size_t filled = 0;
};

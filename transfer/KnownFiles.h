#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "common/digest/UniqueID.h"
#include "zqmin/file/zq_file.h"
#include "zqmin/threads/linux/zq_threads.h"

class FileMeta;

// Every file this client has hashed: the contents of "known.met". Tens of
// thousands of records are kept for the whole run but seldom read, so each is
// kept as its disk form, packed in large blocks, beside the few fields a
// lookup needs (size, date, file hash, name); a record is made from its bytes
// only when it is wanted, and a change writes it again. Saving writes the
// bytes as they are.
//
// An entry is known by its number, in the order the entries were added; an
// entry is never removed, only replaced, until the whole list is emptied.
// Lookups by file hash and by name go through indexes and cost the same
// however many files are known.
//
// The hash thread and the core thread share the list: every operation takes
// its lock, and a Guard holds it across several.
class KnownFiles {
public:
    using Id = uint32_t;
    // Records are packed in blocks of this size; a larger record gets a block
    // of its own.
    static constexpr size_t BLOCK_SIZE = 1 << 20;

    KnownFiles();
    ~KnownFiles();
    KnownFiles(const KnownFiles&) = delete;
    KnownFiles& operator=(const KnownFiles&) = delete;

    // The list's lock, held while it lives; the operations of a guard run
    // under it and must not be mixed with the list's own.
    class Guard {
    public:
        explicit Guard(KnownFiles& files);
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;

        Id count() const { return static_cast<Id>(files.entries.size()); }
        uint32_t sizeOf(Id id) const { return files.entries[id].size; }
        uint32_t dateOf(Id id) const { return files.entries[id].date; }
        const UniqueID& hashOf(Id id) const { return files.entries[id].hash; }
        // The name as the record stores it (cut where the Name tag cuts).
        std::string_view nameOf(Id id) const { return files.nameOf(files.entries[id]); }
        // A new record made from the entry; the caller owns it.
        FileMeta* copyOf(Id id) const { return files.recordOf(id); }
        // The record takes the entry's place (and its number).
        void replace(Id id, FileMeta& record) { files.store(&id, record); }
        Id add(FileMeta& record) { return files.store(nullptr, record); }
        // The entries with that file hash, in order.
        void collectByHash(const UniqueID& hash, std::vector<Id>& out) const;
        // The entries whose stored name is exactly that, in order.
        void collectByName(std::string_view stored, std::vector<Id>& out) const;

    private:
        KnownFiles& files;
        zq_mutex_guard lock;
    };

    // Each operation below takes the lock.
    int count();
    // A new record made from entry index (null past the end); the caller owns it.
    FileMeta* copyAt(int index);
    void add(FileMeta& record);
    // Every entry with that hash is made into a record, changed and kept.
    void changeEach(const UniqueID& hash, const std::function<void(FileMeta&)>& change);
    void clear();

    // Reads the disk form of a record list from the file; keep decides for
    // each record read whether it is kept. False when the file could not be
    // read whole (the records read before the damage are kept).
    bool load(const char* path, const std::function<bool(FileMeta&)>& keep);
    // The same from a stream; a short marker or count raises zq_err.
    bool loadFrom(zq_file* in, const std::function<bool(FileMeta&)>& keep);
    // Writes every entry in order, through the safe write.
    bool save(const char* path);
    // What save writes: the disk form of a record list of every entry.
    std::vector<char> diskForm();
    // The bytes the entries take in the blocks, and the bytes left behind by
    // records that were replaced (packed away once they outweigh the others).
    size_t usedBytes();
    size_t unusedBytes();

private:
    struct Entry {
        uint32_t block;
        uint32_t offset;
        uint32_t length;      // the disk form, followed by the name
        uint16_t nameLength;
        uint32_t size;
        uint32_t date;
        UniqueID hash;
        // The next entry (a lower number) of the same hash and of the same name.
        Id nextSameHash;
        Id nextSameName;
    };
    // Open addressing over the distinct hashes (or names): a slot holds the
    // newest entry of one, which leads the chain of the others, so that
    // thousands of files of one content or one name cost one slot and a
    // lookup walks only their own chain.
    struct Index {
        explicit Index(bool names) : byName(names) {}
        bool byName;
        std::vector<Id> slots;
        size_t filled = 0;
    };
    static constexpr Id EMPTY = UINT32_MAX;
    static constexpr Id GONE = UINT32_MAX - 1;

    std::string_view nameOf(const Entry& entry) const;
    const char* bytesOf(const Entry& entry) const { return blocks[entry.block].get() + entry.offset; }
    FileMeta* recordOf(Id id) const;
    // Writes the record as entry *id (a new entry when id is null).
    Id store(Id* id, FileMeta& record);
    // Room for length bytes: the block and the offset.
    char* reserve(size_t length, uint32_t& block, uint32_t& offset);
    // Packs the entries again when most of the bytes are no entry's any more.
    void compactIfWasteful();
    void clearLocked();

    static size_t hashKey(const UniqueID& hash);
    static size_t nameKey(std::string_view name);
    size_t keyOf(const Index& index, Id id) const;
    bool sameKey(const Index& index, Id a, Id b) const;
    Id& nextOf(const Index& index, Id id) {
        return index.byName ? entries[id].nextSameName : entries[id].nextSameHash;
    }
    // The entry must stand in the list with the key it is indexed under.
    void insert(Index& index, Id id);
    void erase(Index& index, Id id);
    void rebuild(Index& index);
    // The entries of the chain whose head matches, in order.
    void collect(const Index& index, size_t key, const std::function<bool(Id)>& matches, std::vector<Id>& out) const;

    zq_mutex mutex;
    std::vector<Entry> entries;
    std::vector<std::unique_ptr<char[]>> blocks;
    // The block small records go to, and how much of it is taken.
    uint32_t currentBlock = 0;
    size_t currentUsed = BLOCK_SIZE;
    size_t entryBytes = 0;    // bytes of the entries now
    size_t wastedBytes = 0;   // bytes left behind by replaced records
    Index byHash{false};
    Index byName{true};
    // Where a record is written before it is packed.
    zq_ram_file_class scratch{nullptr, 0, 4096};
};

/*
 * Packs file records into shared memory blocks and finds them again by file hash or name through
 * two hash indexes. A record enters through store, which writes it to the scratch stream, copies
 * the bytes and the name into room from reserve, and links its number into both indexes; collect
 * turns a key back into numbers and recordOf a number back into a record. Numbers are positions in
 * entries, so they outlast a replacement and a compaction, while name views into the blocks do not
 * outlast a compaction. The private helpers take no lock: their caller must hold a Guard.
 */
#include "transfer/KnownFiles.h"

#include <algorithm>
#include <cstring>

#include "common/meta/MetaList.h"
#include "common/records/FileMeta.h"
#include "zqmin/memory/zq_memory.h"

namespace {

// Indexes stay at most half full.
constexpr size_t MIN_SLOTS = 16;

}  // namespace

KnownFiles::KnownFiles() {}

KnownFiles::~KnownFiles() { zq_free(scratch.buffer()); }

KnownFiles::Guard::Guard(KnownFiles& owner) : files(owner), lock(owner.mutex) {}

// The key only picks where probing starts, so the full hash is compared too: different hashes can
// meet in one run of slots.
void KnownFiles::Guard::collectByHash(const UniqueID& hash, std::vector<Id>& out) const {
    files.collect(files.byHash, hashKey(hash), [&](Id id) { return files.entries[id].hash == hash; }, out);
}

void KnownFiles::Guard::collectByName(std::string_view stored, std::vector<Id>& out) const {
    files.collect(files.byName, nameKey(stored), [&](Id id) { return files.nameOf(files.entries[id]) == stored; },
                  out);
}

// The name copy stands at the end of the packed bytes: with length 120 and nameLength 20 the disk
// form is bytes 0 to 99 and the name bytes 100 to 119. The view points into the block, so a
// replace that compacts leaves it dangling.
std::string_view KnownFiles::nameOf(const Entry& entry) const {
    return std::string_view(bytesOf(entry) + entry.length - entry.nameLength, entry.nameLength);
}

FileMeta* KnownFiles::recordOf(Id id) const {
    const Entry& entry = entries[id];
    // The stream ends where the disk form does; the name copy behind it is for lookups only.
    zq_ram_file_class in(const_cast<char*>(bytesOf(entry)), static_cast<int>(entry.length - entry.nameLength), 0);
    FileMeta* record = new FileMeta();
    // The bytes were written by the same record kind: they read back whole.
    if (!record->fromDisk(&in)) {
        delete record;
        return nullptr;
    }
    return record;
}

KnownFiles::Id KnownFiles::store(Id* id, FileMeta& record) {
    // The stream gets its own buffer back, so that writing starts at its beginning and memory
    // grown for earlier records is used again.
    scratch.reset(scratch.buffer(), scratch.get_capacity(), 4096);
    record.toDisk(&scratch);
    size_t recordLength = static_cast<size_t>(scratch.tell());
    // The name as the record holds it; a name of more than a tag's text can't be.
    std::string_view name(record.getName());
    if (name.size() > UINT16_MAX) name = name.substr(0, UINT16_MAX);
    Entry entry;
    entry.length = static_cast<uint32_t>(recordLength + name.size());
    entry.nameLength = static_cast<uint16_t>(name.size());
    entry.size = record.getSize();
    entry.date = record.getDate();
    entry.hash = record.getFileHash();
    entry.nextSameHash = entry.nextSameName = EMPTY;
    char* at = reserve(entry.length, entry.block, entry.offset);
    memcpy(at, scratch.buffer(), recordLength);
    memcpy(at + recordLength, name.data(), name.size());
    entryBytes += entry.length;

    if (!id) {
        Id added = static_cast<Id>(entries.size());
        entries.push_back(entry);
        insert(byHash, added);
        insert(byName, added);
        return added;
    }
    Entry& old = entries[*id];
    entryBytes -= old.length;
    wastedBytes += old.length;
    // Both comparisons need the old entry and its old bytes, so they come before the entry is
    // overwritten.
    bool newHash = !(old.hash == entry.hash);
    bool newName = nameOf(old) != name;
    // erase finds the slot through the key the entry has now, so it must run before the new fields
    // are in place, and insert after them.
    if (newHash) erase(byHash, *id);
    if (newName) erase(byName, *id);
    // Where a key is unchanged the entry stays in its chain and must keep its link, or the older
    // entries behind it would be lost. Where it changed, insert sets the link anew.
    entry.nextSameHash = old.nextSameHash;
    entry.nextSameName = old.nextSameName;
    old = entry;
    if (newHash) insert(byHash, *id);
    if (newName) insert(byName, *id);
    compactIfWasteful();
    return *id;
}

// A block of its own goes to a record above 262144 bytes, a quarter of BLOCK_SIZE, and leaves the
// current block open for small ones. A small record that doesn't fit the rest of the current block
// opens a new one, so the tail given up is shorter than that quarter. With 1000000 bytes used,
// 48576 are left: a record of 60000 starts a new block at offset 0.
char* KnownFiles::reserve(size_t length, uint32_t& block, uint32_t& offset) {
    if (length > BLOCK_SIZE / 4) {
        // A large record (the hashes of a file of gigabytes) gets its own block.
        blocks.push_back(std::unique_ptr<char[]>(new char[length]));
        block = static_cast<uint32_t>(blocks.size() - 1);
        offset = 0;
        return blocks.back().get();
    }
    if (BLOCK_SIZE - currentUsed < length) {
        blocks.push_back(std::unique_ptr<char[]>(new char[BLOCK_SIZE]));
        currentBlock = static_cast<uint32_t>(blocks.size() - 1);
        currentUsed = 0;
    }
    block = currentBlock;
    offset = static_cast<uint32_t>(currentUsed);
    currentUsed += length;
    return blocks[currentBlock].get() + offset;
}

void KnownFiles::compactIfWasteful() {
    // Both limits must be passed: with 3 MiB in use, 2 MiB of waste is left alone, and a small
    // list is not repacked for less than a whole block.
    if (wastedBytes <= entryBytes || wastedBytes <= BLOCK_SIZE) return;
    std::vector<std::unique_ptr<char[]>> old;
    old.swap(blocks);
    currentBlock = 0;
    // A full current block makes the first small record open a new one, as blocks is empty now.
    currentUsed = BLOCK_SIZE;
    for (Entry& entry : entries) {
        // The old place is read first, because reserve overwrites the entry's block and offset.
        // The numbers, keys and links don't change, so the indexes stay valid.
        const char* from = old[entry.block].get() + entry.offset;
        char* to = reserve(entry.length, entry.block, entry.offset);
        memcpy(to, from, entry.length);
    }
    wastedBytes = 0;
}

size_t KnownFiles::hashKey(const UniqueID& hash) {
    // File hashes are digests: any eight of their bytes are spread well.
    size_t key;
    memcpy(&key, hash.data, sizeof key);
    return key;
}

size_t KnownFiles::nameKey(std::string_view name) { return std::hash<std::string_view>()(name); }

size_t KnownFiles::keyOf(const Index& index, Id id) const {
    return index.byName ? nameKey(nameOf(entries[id])) : hashKey(entries[id].hash);
}

bool KnownFiles::sameKey(const Index& index, Id a, Id b) const {
    return index.byName ? nameOf(entries[a]) == nameOf(entries[b]) : entries[a].hash == entries[b].hash;
}

// Puts the entry at the head of the chain of its key, or in the first empty slot when the key is
// new. Only a new key adds to filled, so many entries of one hash don't make the index grow. The
// ninth distinct key in 16 slots does: 2 * 9 is more than 16.
void KnownFiles::insert(Index& index, Id id) {
    // A rebuild indexes the entry with the others.
    if (2 * (index.filled + 1) > index.slots.size()) {
        rebuild(index);
        return;
    }
    size_t mask = index.slots.size() - 1;
    size_t i = keyOf(index, id) & mask;
    for (; index.slots[i] != EMPTY; i = (i + 1) & mask) {
        Id head = index.slots[i];
        if (head == GONE || !sameKey(index, head, id)) continue;
        nextOf(index, id) = head;
        index.slots[i] = id;
        return;
    }
    nextOf(index, id) = EMPTY;
    index.slots[i] = id;
    index.filled++;
}

// Unlinks the entry from the chain of its key; an entry that isn't indexed changes nothing.
void KnownFiles::erase(Index& index, Id id) {
    if (index.slots.empty()) return;
    size_t mask = index.slots.size() - 1;
    for (size_t i = keyOf(index, id) & mask; index.slots[i] != EMPTY; i = (i + 1) & mask) {
        Id head = index.slots[i];
        if (head == GONE || !sameKey(index, head, id)) continue;
        if (head == id) {
            Id next = nextOf(index, id);
            // The last entry of a key leaves GONE, not EMPTY: probing stops at an empty slot and
            // would miss keys stored beyond it. The marker still counts in filled until a rebuild
            // drops it.
            index.slots[i] = next == EMPTY ? GONE : next;
            return;
        }
        // A chain holds each entry once: at most every entry is walked.
        Id at = head;
        for (size_t steps = 0; nextOf(index, at) != EMPTY && steps < entries.size(); steps++, at = nextOf(index, at)) {
            if (nextOf(index, at) != id) continue;
            nextOf(index, at) = nextOf(index, id);
            return;
        }
        return;
    }
}

// Sizes the table by the number of entries, so the inserts below never start another rebuild: 9
// entries need 20 slots and get 32. Going up through the numbers leaves the highest at the head of
// its chain.
void KnownFiles::rebuild(Index& index) {
    size_t size = MIN_SLOTS;
    while (size < 2 * (entries.size() + 1)) size *= 2;
    index.slots.assign(size, EMPTY);
    index.filled = 0;
    for (Id id = 0; id < entries.size(); id++) insert(index, id);
}

void KnownFiles::collect(const Index& index, size_t key, const std::function<bool(Id)>& matches,
                         std::vector<Id>& out) const {
    out.clear();
    if (index.slots.empty()) return;
    size_t mask = index.slots.size() - 1;
    for (size_t i = key & mask; index.slots[i] != EMPTY; i = (i + 1) & mask) {
        Id head = index.slots[i];
        if (head == GONE || !matches(head)) continue;
        // A chain holds each entry once: at most every entry is walked.
        for (Id at = head; at != EMPTY && out.size() < entries.size();
             at = index.byName ? entries[at].nextSameName : entries[at].nextSameHash)
            out.push_back(at);
        break;
    }
    // Newest first in a chain; an entry indexed again after a change stands
    // ahead of older ones.
    std::reverse(out.begin(), out.end());
    if (!std::is_sorted(out.begin(), out.end())) std::sort(out.begin(), out.end());
}

int KnownFiles::count() {
    Guard guard(*this);
    return static_cast<int>(guard.count());
}

FileMeta* KnownFiles::copyAt(int index) {
    Guard guard(*this);
    if (index < 0 || static_cast<size_t>(index) >= entries.size()) return nullptr;
    return guard.copyOf(static_cast<Id>(index));
}

void KnownFiles::add(FileMeta& record) {
    Guard guard(*this);
    guard.add(record);
}

// The numbers are gathered before anything changes, since a new hash would move an entry out of
// the chain being walked. The lock is held throughout, so change must not call the list's own
// operations.
void KnownFiles::changeEach(const UniqueID& hash, const std::function<void(FileMeta&)>& change) {
    Guard guard(*this);
    std::vector<Id> ids;
    guard.collectByHash(hash, ids);
    for (Id id : ids) {
        std::unique_ptr<FileMeta> record(guard.copyOf(id));
        if (!record) continue;
        change(*record);
        guard.replace(id, *record);
    }
}

// Numbers start again from 0 afterwards, so an Id kept from before no longer names its entry. The
// caller holds the lock.
void KnownFiles::clearLocked() {
    entries.clear();
    entries.shrink_to_fit();
    blocks.clear();
    currentBlock = 0;
    currentUsed = BLOCK_SIZE;
    entryBytes = wastedBytes = 0;
    byHash = Index(false);
    byName = Index(true);
}

void KnownFiles::clear() {
    Guard guard(*this);
    clearLocked();
}

size_t KnownFiles::usedBytes() {
    Guard guard(*this);
    return entryBytes;
}

size_t KnownFiles::unusedBytes() {
    Guard guard(*this);
    return wastedBytes;
}

bool KnownFiles::load(const char* path, const std::function<bool(FileMeta&)>& keep) {
    return MetaList::loadWith(path, [&](zq_file* in) { return loadFrom(in, keep); });
}

// Records are added to those already in the list, which isn't emptied first. A wrong marker ends
// the read before any is added. The lock is taken per record kept, and keep runs without it.
bool KnownFiles::loadFrom(zq_file* in, const std::function<bool(FileMeta&)>& keep) {
    if (in->read_8() != MetaList::DISK_MARKER) return false;
    // One record object serves every record read: only the packed bytes stay.
    std::unique_ptr<FileMeta> spare;
    return MetaList::readDiskRecords(
        in, [&]() -> Meta* { return spare ? spare.release() : new FileMeta(); },
        [&](Meta* read) {
            std::unique_ptr<FileMeta> record(static_cast<FileMeta*>(read));
            if (keep(*record)) add(*record);
            spare = std::move(record);
        });
}

bool KnownFiles::save(const char* path) {
    // Copied under the lock, written after it: the disk is never waited on by
    // whoever changes an entry meanwhile.
    std::vector<char> bytes = diskForm();
    return !bytes.empty() && MetaList::saveBytes(path, bytes.data(), static_cast<int>(bytes.size()), true, true);
}

// Writes the marker byte, the count in four bytes with the lowest first (300 gives 2C 01 00 00 in
// hex), then the disk forms without their name copies. An empty list still gives 5 bytes, so an
// empty result means failure.
std::vector<char> KnownFiles::diskForm() {
    Guard guard(*this);
    std::vector<char> bytes;
    size_t total = 5;
    for (const Entry& entry : entries) total += entry.length - entry.nameLength;
    // The limit is the largest int, as save passes the length on as one.
    if (total > 0x7FFFFFFF) return bytes;
    bytes.reserve(total);
    bytes.push_back(static_cast<char>(MetaList::DISK_MARKER));
    uint32_t count = static_cast<uint32_t>(entries.size());
    for (int i = 0; i < 4; i++) bytes.push_back(static_cast<char>(count >> (8 * i)));
    for (const Entry& entry : entries) {
        const char* at = bytesOf(entry);
        bytes.insert(bytes.end(), at, at + (entry.length - entry.nameLength));
    }
    return bytes;
}

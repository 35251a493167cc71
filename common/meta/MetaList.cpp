#include "common/meta/MetaList.h"
#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>
#include "common/meta/Meta.h"
#include "common/meta/MetaOutput.h"
#include "zqmin/error/zq_error.h"
#include "zqmin/file/zq_file.h"
#include "zqmin/fs/zq_fs.h"
#include "zqmin/memory/zq_memory.h"

namespace {

// The shortest record: an empty tag list.
constexpr int64_t k_minRecordBytes = 4;

Meta* recordOf(void* element) { return static_cast<Meta*>(element); }

// Frees a memory file's grown buffer.
struct BuilderBuffer {
    zq_ram_file_class file{nullptr, 0, 64 * 1024};
    ~BuilderBuffer() { zq_free(file.buffer()); }
};

}  // namespace

MetaList::MetaList() {}

MetaList::~MetaList() {}

Meta* MetaList::newElement() { return new Meta(); }

bool MetaList::toDisk(zq_file* out) {
    try {
        if (out->write_8(DISK_MARKER) != 1) return false;
        LLsafe::Guard guard(records);
        return saveList(&records, out);
    } catch (zq_err&) {
        return false;
    }
}

bool MetaList::toNetwork(zq_file* out) {
    try {
        LLsafe::Guard guard(records);
        return saveListToNetwork(&records, out);
    } catch (zq_err&) {
        return false;
    }
}

bool MetaList::readRecordsWith(zq_file* in, bool fromDisk, uint32_t keep, const std::function<Meta*()>& make,
                               const std::function<void(Meta*)>& take) {
    const char* failLine = fromDisk ? "ERROR: MetaList::fromDisk()\n" : "ERROR: MetaList::fromNetwork()\n";
    uint32_t count = in->read_32();
    // A count the remaining bytes cannot hold is a damage. From the network
    // nothing is made then; from a file, the whole records it does hold are
    // read (each takes bytes, so they end with the data) and kept.
    bool good = count <= static_cast<uint64_t>(bytesLeft(in)) / k_minRecordBytes;
    bool readOn = good || fromDisk;
    for (uint32_t i = 0; readOn && i < count; i++) {
        if (!good && bytesLeft(in) <= 0) break;
        std::unique_ptr<Meta> record(make());
        if (fromDisk ? record->fromDisk(in) : record->fromNetwork(in)) {
            if (i < keep) take(record.release());
            continue;
        }
        metaVerbosePrint("meta #:%d, n=%d\n", static_cast<int>(count), static_cast<int>(i));
        good = false;
        readOn = false;
    }
    if (good) return true;
    if (fromDisk) metaPrint("%s", failLine);
    else metaVerbosePrint("%s", failLine);
    return false;
}

bool MetaList::readRecords(zq_file* in, bool fromDisk, uint32_t keep) {
    return readRecordsWith(in, fromDisk, keep, [this] { return newElement(); }, [this](Meta* record) { add(record); });
}

bool MetaList::readDiskRecords(zq_file* in, const std::function<Meta*()>& make,
                               const std::function<void(Meta*)>& take) {
    return readRecordsWith(in, true, UINT32_MAX, make, take);
}

bool MetaList::fromDisk(zq_file* in) {
    if (in->read_8() != DISK_MARKER) return false;
    return readRecords(in, true, UINT32_MAX);
}

bool MetaList::fromNetwork(zq_file* in) { return fromNetworkKeeping(in, UINT32_MAX); }

bool MetaList::fromNetworkKeeping(zq_file* in, uint32_t most) {
    try {
        return readRecords(in, false, most);
    } catch (zq_err&) {
        return false;
    }
}

int MetaList::size() {
    LLsafe::Guard guard(records);
    return listSize(&records);
}

bool MetaList::load(const char* path) {
    return loadWith(path, [this](zq_file* in) { return fromDisk(in); });
}

bool MetaList::loadWith(const char* path, const std::function<bool(zq_file*)>& parse) {
    std::unique_ptr<zq_unix_file_class> file(zq_open_file(path, ZQ_READ));
    if (!file) return false;
    try {
        // Read whole, then parsed from memory: the records are read a few bytes
        // at a time.
        int64_t length = file->size();
        if (length < 0 || length > 0x7FFFFFFF) return false;
        std::vector<char> bytes(static_cast<size_t>(length));
        if (length > 0) file->readAll(bytes.data(), static_cast<int>(length));
        file.reset();
        zq_ram_file_class memory(bytes.data(), static_cast<int>(length), 0);
        return parse(&memory);
    } catch (zq_err&) {
        return false;
    }
}

bool MetaList::save(const char* path, bool safe, bool ownerOnly) {
    if (!path) return false;
    try {
        // Built in memory first, so the file gets one write.
        BuilderBuffer builder;
        bool whole = toDisk(&builder.file);
        int length = static_cast<int>(builder.file.tell());
        return saveBytes(path, builder.file.buffer(), length, whole, safe, ownerOnly);
    } catch (zq_err&) {
        return false;
    }
}

bool MetaList::saveBytes(const char* path, const char* bytes, int length, bool whole, bool safe, bool ownerOnly) {
    if (!path || length < 0) return false;
    int flags = ZQ_WRITE | ZQ_TRUNCATE | (ownerOnly ? ZQ_PRIVATE : 0);
    if (!safe) {
        errno = 0;
        std::unique_ptr<zq_unix_file_class> out(zq_open_file(path, flags));
        int opening = out ? 0 : errno;
        bool written = out && out->write(bytes, length) == length;
        // A short write without an error of its own: the disk is full.
        if (!written && opening) reportSaveFailure(path, zq_open_trouble(path, opening).c_str());
        else if (!written) reportSaveFailure(path, strerror(errno ? errno : ENOSPC));
        return written && whole;
    }
    zq_safe_file target(path, flags);
    zq_file* out = target.getFile();
    bool written = out && whole && out->write(bytes, length) == length && target.ok();
    // A list that could not be written whole never replaces the old file.
    if (!written) target.abandon();
    written = target.commit() && written;
    if (!written) reportSaveFailure(path, target.reason());
    return written;
}

void MetaList::add(Meta* record) {
    if (record) records.append(record);
}

// The list operations between two lists never hold both locks: the other list's
// records are taken under its lock, then this list changes under its own. Two
// lists that copy or merge into each other at once can't wait on each other.
std::vector<Meta*> MetaList::snapshot() {
    std::vector<Meta*> out;
    LLsafe::Guard guard(records);
    LLNode* cursor = nullptr;
    while (void* element = guard.next(cursor)) out.push_back(recordOf(element));
    return out;
}

void MetaList::appendAll(MetaList* other) {
    if (!other || other == this) return;
    std::vector<Meta*> taken = other->snapshot();
    LLsafe::Guard guard(records);
    for (Meta* record : taken) guard.add(record);
}

void MetaList::deleteAll() {
    LLsafe::Guard guard(records);
    LLNode* cursor = nullptr;
    while (void* element = guard.next(cursor)) delete recordOf(element);
    guard.clear();
}

void MetaList::forgetAll() { records.clear(); }

void MetaList::removeAll(MetaList* other) {
    if (!other) return;
    if (other == this) {
        forgetAll();
        return;
    }
    std::vector<Meta*> taken = other->snapshot();
    LLsafe::Guard guard(records);
    for (Meta* record : taken) guard.remove(record);
}

void MetaList::copyRecord(Meta* copy, Meta* original) { copy->copyFrom(original); }

void MetaList::copyFrom(MetaList* other) {
    if (!other || other == this) return;
    std::vector<Meta*> copies;
    {
        LLsafe::Guard otherGuard(other->records);
        LLNode* cursor = nullptr;
        while (void* element = otherGuard.next(cursor)) {
            Meta* copy = newElement();
            copyRecord(copy, recordOf(element));
            copies.push_back(copy);
        }
    }
    LLsafe::Guard guard(records);
    guard.clear();
    for (Meta* copy : copies) guard.add(copy);
}

void MetaList::print() {
    LLsafe::Guard guard(records);
    LLNode* cursor = nullptr;
    int index = 0;
    while (void* element = guard.next(cursor)) {
        metaPrintLine("\nMeta (%d)", index++);
        recordOf(element)->print();
    }
}

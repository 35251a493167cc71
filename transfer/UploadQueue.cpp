/*
 * Keeps the users waiting for an upload in one list per requested file, beside a front list that
 * is served ahead of them. A request puts the peer's user at the end of its file's list and notes
 * its place with the pool; next() later takes users out for the slots, by file priority. The lists
 * own copies of the user records, and the counters must change together with the file lists
 * because the limits and the saved group count rely on them. The queue is saved as bytes taken in
 * memory first, and loading puts the entries back through the same limits.
 */
#include "transfer/UploadQueue.h"

#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "common/digest/UniqueID.h"
#include "common/meta/DamagedFile.h"
#include "common/meta/MetaTag.h"
#include "common/meta/OneByteTags.h"
#include "common/records/FileList.h"
#include "common/records/FileMeta.h"
#include "common/records/UserMeta.h"
#include "common/strings/XMLStringTable.h"
#include "common/thread/FileSaver.h"
#include "net/CoreThread.h"
#include "common/output/UIGateway.h"
#include "download/peer/Peer.h"
#include "transfer/FileQueue.h"
#include "transfer/Upload.h"
#include "transfer/UploadPool.h"
#include "transfer/UploadSlot.h"
#include "zqmin/error/zq_error.h"
#include "zqmin/file/zq_file.h"
#include "zqmin/fs/zq_fs.h"
#include "zqmin/memory/zq_memory.h"

namespace {

// The tag that tells a slot which file its invited user waited for.
constexpr const char* WAITED_FOR_TAG = "w";
constexpr double MS_PER_HOUR = 3600000.0;

// Bytes left to read, 0 when the position is past the end.
int64_t bytesLeft(zq_file* in) {
    int64_t left = in->size() - in->tell();
    return left > 0 ? left : 0;
}

// One entry of a saved queue, read but not yet queued.
struct SavedEntry {
    UniqueID hash;
    // Owned by the entry list in readFrom, which deletes it at the end; the queue gets a copy.
    UserMeta* user;
};

}  // namespace

// The best priority starts at the idle score, so next() finds nothing in the file queues until
// fileQueue raises it. Both clocks are callables, which saving and loading go through instead of
// reading the time directly.
UploadQueue::UploadQueue()
    : bestPriority(IDLE_SCORE), fileQueueCount(0), waitingCount(0), takenCount(0),
      uptimeMs([] { return g_coreThread.msSinceStart(); }),
      nowSeconds([] { return static_cast<int64_t>(time(nullptr)); }) {}

UploadQueue::~UploadQueue() {
    for (Claim& claim : claims) delete claim.user;
    while (front.count() > 0) delete static_cast<UserMeta*>(front.removeAt(0));
    while (fileQueues.count() > 0) delete static_cast<FileQueue*>(fileQueues.removeAt(0));
}

UploadPool* UploadQueue::uploadPool() { return pool ? pool : &g_uploadPool; }

void UploadQueue::printKey(const char* key, const char* english) {
    if (!g_uiGateway) return;
    zq_str text = g_xmlStringTable.text(key, english);
    g_uiGateway->printLine("%s", text.c_str());
}

// Answers 0 when there is no sharing object, no shared list or no entry for the file. The value is
// read when a file queue is made; later changes must come through setFilePriority.
int UploadQueue::priorityOf(const UniqueID& fileHash) {
    FileList* files = sharing ? sharing->sharedFiles() : nullptr;
    if (!files) return 0;
    FileMeta* file = files->findByHash(fileHash);
    return file ? static_cast<int>(file->getSpecialInt(ST_PRIORITY)) : 0;
}

// While hashing still runs, a file missing from the shared list may simply not have been reached
// yet, so its queue is passed over rather than served. Once hashing is done, every queue is
// eligible.
bool UploadQueue::eligible(FileQueue* queue) {
    if (!sharing || sharing->hashingDone()) return true;
    FileList* files = sharing->sharedFiles();
    return files && files->findByHash(queue->getHash());
}

void UploadQueue::request(Peer* peer, const UniqueID& fileHash) {
    if (!peer) return;
    UserMeta* user = peer->getUser();
    Claim* claim = nullptr;
    // A claim remembers which user a connection was queued for, as a copy, so a changed identity
    // on the same connection can be noticed.
    for (Claim& c : claims)
        if (c.peer == peer) claim = &c;
    if (claim && !claim->user->isSameUser(user)) {
        // Another identity on a connection that already waits: it is the same
        // user, told the place it has.
        int place = 0;
        // If the claimed user no longer waits and holds no slot, the new identity is queued below
        // and takes over the claim.
        if (findWaiting(claim->user, place)) {
            uploadPool()->addRankNotice(peer, static_cast<uint32_t>(place) * static_cast<uint32_t>(fileQueueCount));
            return;
        }
    }
    int place = enqueue(user, fileHash);
    // With the queue full, neither a claim nor a rank notice is made.
    if (place == NOT_QUEUED) return;
    if (!claim) {
        claims.push_back({peer, new UserMeta(*user)});
    } else if (!claim->user->isSameUser(user)) {
        delete claim->user;
        claim->user = new UserMeta(*user);
    }
    // File queues of equal priority take turns, so the place is multiplied by their number: third
    // in its list with 4 file queues gives rank 12. The count is read after enqueue, so a queue
    // just made for this request is included.
    uploadPool()->addRankNotice(peer, static_cast<uint32_t>(place) * static_cast<uint32_t>(fileQueueCount));
}

// Ends only the tie between connection and user; the user keeps its place in the file queue.
// request() adds at most one claim per connection, so the first match is enough.
void UploadQueue::forgetConnection(Peer* peer) {
    for (size_t i = 0; i < claims.size(); i++) {
        if (claims[i].peer != peer) continue;
        delete claims[i].user;
        claims.erase(claims.begin() + static_cast<std::ptrdiff_t>(i));
        return;
    }
}

// At the limit of file queues, a file that already has one can still take users, as long as the
// total of waiting users allows it.
bool UploadQueue::hasRoom(const UniqueID& fileHash) {
    if (waitingCount >= MAX_WAITING_USERS) return false;
    return fileQueueCount < MAX_FILE_QUEUES || findFileQueue(fileHash);
}

// A user waits once over all files: asking for a second file returns the place it already has. A
// new user gets the length of its list after joining, so the first is told 1. Place 0 means a null
// user, or one that a slot or the front list holds.
int UploadQueue::enqueue(UserMeta* user, const UniqueID& fileHash) {
    if (!user) return 0;
    int place = 0;
    if (findWaiting(user, place)) return place;
    // Room is tested before fileQueue is called, since that call creates a missing queue and would
    // leave an empty one behind when the user is then refused.
    FileQueue* queue = hasRoom(fileHash) ? fileQueue(fileHash) : nullptr;
    if (!queue) return NOT_QUEUED;
    queue->append(new UserMeta(*user));
    waitingCount++;
    return queue->getCount();
}

// Puts the user at the head of its file's queue, not into the front list. A user that a listed
// slot still holds counts as waiting and is not added, so a slot must leave the pool's list or let
// go of the user first.
void UploadQueue::requeueFront(UserMeta* user, const UniqueID& fileHash) {
    int place = 0;
    if (!user || findWaiting(user, place)) return;
    FileQueue* queue = hasRoom(fileHash) ? fileQueue(fileHash) : nullptr;
    if (!queue) return;
    queue->prepend(new UserMeta(*user));
    waitingCount++;
}

bool UploadQueue::findWaiting(UserMeta* user, int& place) {
    if (!user) return false;
    LLNode* cursor = nullptr;
    while (FileQueue* queue = static_cast<FileQueue*>(LL::nextElement(&fileQueues, cursor)))
        if (queue->find(user, place)) return true;
    // Users being served or standing in the front list have no place in a file queue and report 0.
    if (uploadPool()->findSlotForUser(user) || findFront(user)) {
        place = 0;
        return true;
    }
    return false;
}

FileQueue* UploadQueue::findFileQueue(const UniqueID& fileHash) {
    LLNode* cursor = nullptr;
    while (FileQueue* queue = static_cast<FileQueue*>(LL::nextElement(&fileQueues, cursor)))
        if (queue->getHash() == fileHash) return queue;
    return nullptr;
}

FileQueue* UploadQueue::fileQueue(const UniqueID& fileHash) {
    if (FileQueue* queue = findFileQueue(fileHash)) return queue;
    if (fileQueueCount >= MAX_FILE_QUEUES) return nullptr;
    FileQueue* made = new FileQueue(fileHash, priorityOf(fileHash));
    fileQueues.append(made);
    fileQueueCount++;
    // Without this, next() could stop at its first test and overlook the new queue: with a best of
    // 0 and a threshold of 5, a file of priority 10 would not be seen.
    if (made->getPriority() > bestPriority) bestPriority = made->getPriority();
    return made;
}

void UploadQueue::setFilePriority(const UniqueID& fileHash, int priority) {
    FileQueue* queue = findFileQueue(fileHash);
    if (!queue) return;
    queue->setPriority(priority);
    // Lowering a priority leaves the cached best too high, which is harmless: it is an upper
    // bound, and the next full scan in next() tightens it.
    if (priority > bestPriority) bestPriority = priority;
}

// Looks through the file queues and the front list but not the slots, which readFrom asks
// separately.
bool UploadQueue::findByUserHash(const UniqueID& userHash) {
    LLNode* cursor = nullptr;
    while (FileQueue* queue = static_cast<FileQueue*>(LL::nextElement(&fileQueues, cursor)))
        for (int i = 0; i < queue->getCount(); i++)
            if (queue->at(i)->userHash == userHash) return true;
    cursor = nullptr;
    while (UserMeta* entry = static_cast<UserMeta*>(LL::nextElement(&front, cursor)))
        if (entry->userHash == userHash) return true;
    return false;
}

UserMeta* UploadQueue::findFront(UserMeta* user) {
    LLNode* cursor = nullptr;
    while (UserMeta* entry = static_cast<UserMeta*>(LL::nextElement(&front, cursor)))
        if (entry->isSameUser(user)) return entry;
    return nullptr;
}

void UploadQueue::addFront(UserMeta* user) {
    if (!user || findFront(user)) return;
    front.append(new UserMeta(*user));
}

void UploadQueue::removeFront(UserMeta* user) {
    // The caller's record is usually another object for the same user, so the list's own entry is
    // looked up first and that one is removed and deleted.
    UserMeta* entry = user ? findFront(user) : nullptr;
    if (!entry) return;
    front.remove(entry);
    delete entry;
}

bool UploadQueue::isFront(UserMeta* user) { return user && findFront(user); }

// The threshold is the score a file's priority must exceed to be worth serving. The returned user
// has left the lists and belongs to the caller; null means nobody qualifies.
UserMeta* UploadQueue::next(int threshold) {
    // Each round that does not return deletes one empty queue, so this ends.
    for (;;) {
        // Front users go out whatever the file priorities are, and without the file tag. They were
        // not counted in waitingCount, so no counter changes here.
        if (threshold < PARTNER_SCORE && front.count() > 0) return static_cast<UserMeta*>(front.removeAt(0));
        // Spares the scan: if even the upper bound does not beat the threshold, no queue can.
        if (bestPriority <= threshold) return nullptr;

        // The cache stays an upper bound of every queue's priority, eligible or
        // not, so a queue that becomes eligible when hashing ends is not skipped.
        FileQueue* best = nullptr;
        int bestFound = IDLE_SCORE + 1;
        int highest = IDLE_SCORE + 1;
        LLNode* cursor = nullptr;
        while (FileQueue* queue = static_cast<FileQueue*>(LL::nextElement(&fileQueues, cursor))) {
            if (queue->getPriority() > highest) highest = queue->getPriority();
            // The strict comparison lets the first of several equal queues win, which makes moving
            // a served queue to the end work as a rotation.
            if (queue->getPriority() > bestFound && eligible(queue)) {
                best = queue;
                bestFound = queue->getPriority();
            }
        }
        bestPriority = highest;
        if (!best || best->getPriority() <= threshold) return nullptr;

        UserMeta* user = best->pop();
        if (user) {
            // Files of equal priority take turns.
            fileQueues.remove(best);
            fileQueues.append(best);
            user->setTag(WAITED_FOR_TAG, best->getHash().data, MetaTag::TYPE_128);
            // takenCount is the basis of the save budget, so it counts users handed out from file
            // queues.
            waitingCount--;
            takenCount++;
            return user;
        }
        // A queue emptied by an earlier pop stays listed, and counted, until it is chosen again
        // and found empty here. The loop then looks for the next best.
        fileQueues.remove(best);
        fileQueueCount--;
        delete best;
    }
}

uint32_t UploadQueue::saveBudget() {
    double hoursUp = static_cast<double>(uptimeMs()) / MS_PER_HOUR;
    if (hoursUp <= 0) hoursUp = 1.0;
    // Allows for about twelve hours of service at the average rate so far: 30 users taken in 2
    // hours give 30 * 12 / 2 = 180. The minimum applies when the result is smaller.
    double budget = static_cast<double>(static_cast<uint32_t>(takenCount) * 12u) / hoursUp;
    // A very short uptime must not overflow the conversion.
    uint32_t whole = budget >= 4294967295.0 ? 0xFFFFFFFFu : static_cast<uint32_t>(budget);
    return whole < MIN_SAVE_BUDGET ? MIN_SAVE_BUDGET : whole;
}

// Writes the save time, the number of groups, then each group as a count followed by its entries
// of file hash and user. Slot holders form the first group, so on loading they are queued ahead of
// the others.
bool UploadQueue::writeTo(zq_file* out) {
    uint32_t budget = saveBudget();
    // Stands in as the file hash of invited users. The holder list keeps its address, so it must
    // live as long as that list.
    UniqueID none;
    // The slot holders first: the user of a running upload, else the invited one.
    std::vector<std::pair<const UniqueID*, UserMeta*>> holders;
    LL* slots = uploadPool()->getSlotList();
    LLNode* cursor = nullptr;
    while (UploadSlot* slot = static_cast<UploadSlot*>(LL::nextElement(slots, cursor))) {
        // Stopping at the budget also keeps the subtraction below from wrapping around.
        if (holders.size() >= budget) break;
        Upload* upload = slot->getUpload();
        if (upload && upload->getPeer()) holders.push_back({&upload->getFileHash(), upload->getPeer()->getUser()});
        else if (UserMeta* invited = slot->getInvitedUser()) holders.push_back({&none, invited});
    }
    budget -= static_cast<uint32_t>(holders.size());

    // One group more than there are file queues, for the slot holders. It must match the groups
    // really written, or the reader would take the file for damaged.
    bool ok = out->write_64(static_cast<uint64_t>(nowSeconds())) == 8 &&
              out->write_32(static_cast<uint32_t>(fileQueueCount) + 1) == 4 &&
              out->write_32(static_cast<uint32_t>(holders.size())) == 4;
    for (auto& holder : holders)
        ok = ok && out->write(holder.first->data, 16) == 16 && holder.second->toDisk(out);

    cursor = nullptr;
    while (FileQueue* queue = static_cast<FileQueue*>(LL::nextElement(&fileQueues, cursor))) {
        uint32_t n = static_cast<uint32_t>(queue->getCount());
        // A queue beyond the budget still writes its count, as 0, to keep the group count true.
        // With 5 left, queues of 3, 4 and 2 users save 3, 2 and 0.
        if (n > budget) n = budget;
        budget -= n;
        ok = ok && out->write_32(n) == 4;
        for (uint32_t i = 0; ok && i < n; i++) {
            UserMeta* user = queue->at(static_cast<int>(i));
            ok = user && out->write(queue->getHash().data, 16) == 16 && user->toDisk(out);
        }
    }
    return ok;
}

bool UploadQueue::snapshot(const char* path, std::string& bytes) {
    // Set by load when a damaged file could not be moved aside; refusing the snapshot keeps that
    // file from being overwritten.
    if (keptInPlace) {
        DamagedFile::reportKeptInPlace(path);
        return false;
    }
    if (FileSaver::capture([this](zq_file* out) { return writeTo(out); }, bytes)) return true;
    zq_safe_file::count_failure();
    reportNotSaved(path, "not written whole");
    return false;
}

// Works from its arguments alone and reads nothing of the queue, so the bytes can be written after
// the queue has changed.
bool UploadQueue::writeSnapshot(const char* path, const std::string& bytes) {
    if (!path) {
        reportNotSaved(path, "no file name");
        return false;
    }
    return FileSaver::write(path, bytes, reportNotSaved);
}

void UploadQueue::reportNotSaved(const char* path, const char* reason) {
    if (!g_uiGateway) return;
    zq_str text = g_xmlStringTable.text("UQnotSaved", "Upload Queue not saved");
    g_uiGateway->printLine("%s: %s: %s", text.c_str(), path ? path : "", reason ? reason : "");
}

bool UploadQueue::saveFile(const char* path) {
    std::string bytes;
    return snapshot(path, bytes) && writeSnapshot(path, bytes);
}

// Reads all entries first and queues them afterwards, so damage halfway costs only the unread
// rest. True means the file was sound, even if empty, or at least one entry was read. A file that
// is merely too old returns false without being marked as damaged.
bool UploadQueue::readFrom(zq_file* in, bool* damaged) {
    std::vector<SavedEntry> entries;
    bool sound = false;
    if (damaged) *damaged = false;
    try {
        // The save time and the group count.
        if (bytesLeft(in) < 12) {
            printKey("UQnotLoaded", "Upload Queue not loaded");
            if (damaged) *damaged = true;
            return false;
        }
        uint64_t saved = in->read_64();
        // The subtraction is unsigned: a save time 10 seconds in the future gives 2^64 - 10, and
        // the file is refused as old.
        uint64_t age = static_cast<uint64_t>(nowSeconds()) - saved;
        if (age > MAX_AGE_SECONDS) {
            printKey("UQold", "Upload Queue old. Starting Fresh");
            return false;
        }
        // Counts of 2^31 or more read as none.
        int groups = static_cast<int>(in->read_32());
        sound = true;
        for (int g = 0; sound && g < groups; g++) {
            // Every group needs its count: a group count the file cannot hold fails first.
            if (bytesLeft(in) < 4) {
                sound = false;
                break;
            }
            int n = static_cast<int>(in->read_32());
            // Rejects a count that the remaining bytes could not hold even with the smallest
            // entries, before any of them is read.
            if (n > 0 && static_cast<uint64_t>(n) > static_cast<uint64_t>(bytesLeft(in)) / MIN_ENTRY_BYTES) {
                sound = false;
                break;
            }
            for (int i = 0; sound && i < n; i++) {
                if (bytesLeft(in) < MIN_ENTRY_BYTES) {
                    sound = false;
                    break;
                }
                // Only an entry read whole is used: the one the damage hits is not.
                SavedEntry entry;
                in->readAll(entry.hash.data, 16);
                // Frees the record if reading it fails or throws; ownership passes to the entry
                // list only after a whole read.
                std::unique_ptr<UserMeta> user(new UserMeta());
                sound = user->fromDisk(in);
                if (!sound) break;
                entry.user = user.release();
                entries.push_back(entry);
            }
        }
    } catch (zq_err&) {
        sound = false;
    }
    if (damaged) *damaged = !sound;
    {
        // The entries read whole are queued, also from a damaged file.
        for (SavedEntry& entry : entries) {
            // A low ID is not kept on disk, so every stored low-ID user reads as
            // ID 0 on no server: only the user hash tells them apart (else all of
            // them would load as one user), and one without a hash can never be
            // recognised or reached again.
            if (entry.user->hasLowId()) {
                entry.user->clientId = 0;
                entry.user->port = 0;
                // Checks by user hash in the queues, then the slots, then the limits. Since
                // hasRoom has agreed, fileQueue below cannot return null.
                if (entry.user->userHash.isZero() || findByUserHash(entry.user->userHash) ||
                    uploadPool()->findSlotForUser(entry.user) || !hasRoom(entry.hash))
                    continue;
                fileQueue(entry.hash)->append(new UserMeta(*entry.user));
                waitingCount++;
                continue;
            }
            // Other users go through the normal path, which drops duplicates and whatever exceeds
            // the limits.
            enqueue(entry.user, entry.hash);
        }
    }
    for (SavedEntry& entry : entries) delete entry.user;
    if (!sound && entries.empty()) printKey("UQnotLoaded", "Upload Queue not loaded");
    return !entries.empty() || sound;
}

bool UploadQueue::load(const char* path) {
    bool present = DamagedFile::exists(path);
    // Presumed damaged if it exists, so a file that cannot be opened is also kept aside; readFrom
    // overwrites this with its own finding.
    bool damaged = present;
    bool loaded = false;
    {
        // The inner block ends the file object's life before the file is moved aside.
        zq_safe_file file(path, ZQ_READ);
        zq_file* in = file.getFile();
        if (in) loaded = readFrom(in, &damaged);
        else printKey("UQnotLoaded", "Upload Queue not loaded");
    }
    // A damaged file is kept aside before the queue is ever saved over it.
    if (present && damaged) keptInPlace = DamagedFile::keepAside(path).is_empty();
    return loaded;
}

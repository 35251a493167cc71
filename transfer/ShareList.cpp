/*
 * Maintains the ordered list of shared directories and groups the shared records under them
 * without owning those records. Loading and setDirectories both refill the list path by path and
 * append the incoming directory when it was not among them. Saving turns the list into bytes under
 * the mutex, then hands them to the saver or writes them itself. The helpers ending in Unlocked
 * expect the mutex to be held already, so public methods take it once and then call them.
 */
#include "transfer/ShareList.h"

#include <memory>
#include <string>
#include <utility>

#include "common/meta/DamagedFile.h"
#include "common/meta/MetaOutput.h"
#include "common/records/FileMeta.h"
#include "common/strings/XMLStringTable.h"
#include "common/output/UIGateway.h"
#include "common/thread/FileSaver.h"
#include "transfer/TransferOptions.h"
#include "zqmin/error/zq_error.h"
#include "zqmin/file/zq_file.h"
#include "zqmin/fs/zq_fs.h"

namespace {

ShareDirectory* directoryOf(void* element) { return static_cast<ShareDirectory*>(element); }

bool isSeparator(char c) { return c == '/' || c == '\\'; }

// Changes only A to Z; other bytes, such as those of accented letters in UTF-8, must match
// exactly.
char lowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// One stored path. The length is checked against the bytes left before
// anything is allocated; a string that runs past the end is an error.
zq_str readPath(zq_file* in, int64_t fileSize) {
    uint16_t length = in->read_16();
    // The length field has been read by now, so tell() stands at the text. In a 10-byte file with
    // tell() at 2, a length of 8 passes and 9 throws.
    if (length == 0xFFFF || static_cast<int64_t>(length) > fileSize - in->tell())
        throw zq_err("share.dat: string runs past the end");
    zq_str text;
    // A zero length gives an empty string, which loadFrom skips.
    if (length > 0) {
        std::unique_ptr<char[]> bytes(new char[length]);
        in->readAll(bytes.get(), length);
        text.append(bytes.get(), length);
    }
    return text;
}

}  // namespace

ShareList::ShareList() : incomplete(INCOMPLETE) {}

ShareList::~ShareList() { clear(); }

// Lengths may differ by one only when the longer path ends in a separator. "/a/b/" and "/A/b" have
// lengths 5 and 4, the extra character is a slash, and the first 4 characters match, so they are
// the same. "/ab" and "/a" differ at once because 'b' is no separator.
bool ShareList::samePath(const char* a, const char* b) {
    int la = zq_strlen(a);
    int lb = zq_strlen(b);
    int difference = la > lb ? la - lb : lb - la;
    if (difference >= 2) return false;
    if (la == lb + 1 && !isSeparator(a[la - 1])) return false;
    if (lb == la + 1 && !isSeparator(b[lb - 1])) return false;
    int common = la < lb ? la : lb;
    for (int i = 0; i < common; i++) {
        if (isSeparator(a[i]) || isSeparator(b[i])) {
            if (!isSeparator(a[i]) || !isSeparator(b[i])) return false;
        } else if (lowerAscii(a[i]) != lowerAscii(b[i])) {
            return false;
        }
    }
    return true;
}

// Returns the first match in list order. The pointer stays good only while the directory is in the
// list, so callers use it under the mutex.
ShareDirectory* ShareList::findUnlocked(const char* path) {
    LLNode* cursor = nullptr;
    while (void* element = LL::nextElement(&directories, cursor))
        if (samePath(directoryOf(element)->getPath(), path)) return directoryOf(element);
    return nullptr;
}

// With check false a duplicate would go in unnoticed. The callers here that pass false do so for
// the incoming directory, after comparing it with each path they were given.
void ShareList::addUnlocked(const char* path, bool check) {
    // Whether the directory is there now is not asked: one that is missing for
    // a while (a disk not mounted) stays shared, the hash thread says so at
    // each run, and its files are shared again once it is back.
    if (check && findUnlocked(path)) {
        if (g_uiGateway) g_uiGateway->print("directory already added.\n");
        return;
    }
    directories.append(new ShareDirectory(path));
}

void ShareList::clearUnlocked() {
    LLNode* cursor = nullptr;
    while (void* element = LL::nextElement(&directories, cursor)) delete directoryOf(element);
    // The loop above deleted the directories but left their pointers in the list, so it must be
    // emptied before the mutex is released. The incomplete group is a member and only forgets its
    // records.
    directories.clear();
    incomplete.getFiles()->forgetAll();
}

void ShareList::load(const char* path) {
    // Asked before opening, to tell a file that was never there from one that exists but can't be
    // opened. Only the second counts as damaged.
    bool present = DamagedFile::exists(path);
    std::unique_ptr<zq_unix_file_class> in(zq_open_file(path, ZQ_READ));
    bool whole = in && loadFrom(in.get());
    // Even without a readable file the incoming directory has to be added.
    if (!in) loadFrom(nullptr);
    // Closes the file before keepAside deals with it.
    in.reset();
    // An empty result means the damaged file could not be kept aside; the flag then makes save
    // refuse to write.
    if (present && !whole) keptInPlace = DamagedFile::keepAside(path).is_empty();
}

// Adds to whatever the list already holds; nothing is cleared first.
bool ShareList::loadFrom(zq_file* in) {
    zq_str incoming = g_transferOptions.getIncomingDir();
    bool incomingSeen = false;
    bool whole = true;
    zq_mutex_guard guard(mutex);
    if (in) {
        try {
            int64_t size = in->size();
            while (in->tell() < size) {
                zq_str directory = readPath(in, size);
                // An incoming directory found in the file keeps its stored place; otherwise it
                // goes last.
                if (samePath(directory.c_str(), incoming.c_str())) incomingSeen = true;
                if (!directory.is_empty()) addUnlocked(directory.c_str(), true);
            }
        } catch (zq_err&) {
            // Paths added before the error stay in the list, and the false result tells load about
            // the damage.
            whole = false;
            if (g_uiGateway) g_uiGateway->verbosePrint("Error loading shared directory list.\n");
        }
    }
    if (!incomingSeen) addUnlocked(incoming.c_str(), false);
    return whole;
}

void ShareList::save(const char* path, FileSaver* saver) {
    if (keptInPlace) {
        DamagedFile::reportKeptInPlace(path);
        return;
    }
    std::string bytes;
    bool whole;
    {
        zq_mutex_guard guard(mutex);
        whole = FileSaver::capture(
            [&](zq_file* out) {
                LLNode* cursor = nullptr;
                while (void* element = LL::nextElement(&directories, cursor))
                    zq_write_string(directoryOf(element)->getPath(), out);
                return true;
            },
            bytes);
        // Handed over under the lock: of two saves, the later list is the one
        // the saver writes last.
        if (whole && saver) saver->save(path ? path : "", std::move(bytes), reportSaveFailure);
    }
    if (!whole) {
        // A list cut short must never replace the whole one on disk.
        if (g_uiGateway) g_uiGateway->verbosePrint("**ZQ error in ShareList::save()\n");
        zq_safe_file::count_failure();
        reportSaveFailure(path, "not written whole");
        return;
    }
    // Runs after the mutex is released, so a slow disk does not hold up other users of the list.
    // The bytes are still complete here, since they are moved away only when there is a saver.
    if (!saver) FileSaver::write(path ? path : "", bytes, reportSaveFailure);
}

void ShareList::addDirectory(const char* path, bool check) {
    zq_mutex_guard guard(mutex);
    addUnlocked(path, check);
}

void ShareList::removeDirectory(const char* path) {
    zq_mutex_guard guard(mutex);
    ShareDirectory* directory = findUnlocked(path);
    if (!directory) return;
    // Taken out of the list before it is deleted, so the list never points at a dead directory.
    // Its records live on.
    directories.remove(directory);
    delete directory;
}

void ShareList::setDirectories(LL* paths) {
    zq_str incoming = g_transferOptions.getIncomingDir();
    bool incomingSeen = false;
    zq_mutex_guard guard(mutex);
    // This also drops the old directories' record groups, so the new ones start empty until
    // addFile fills them. The mutex is held from here to the end, so no other holder of it sees
    // the list half built.
    clearUnlocked();
    LLNode* cursor = nullptr;
    while (void* element = LL::nextElement(paths, cursor)) {
        const char* path = static_cast<zq_str*>(element)->c_str();
        if (samePath(path, incoming.c_str())) incomingSeen = true;
        addUnlocked(path, true);
    }
    if (!incomingSeen) addUnlocked(incoming.c_str(), false);
}

void ShareList::clear() {
    zq_mutex_guard guard(mutex);
    clearUnlocked();
}

void ShareList::getDirectories(LL* out) {
    zq_mutex_guard guard(mutex);
    LLNode* cursor = nullptr;
    while (void* element = LL::nextElement(&directories, cursor)) out->append(new zq_str(directoryOf(element)->getPath()));
}

void ShareList::addFile(const char* directory, FileMeta* record) {
    if (!record) {
        if (g_uiGateway) g_uiGateway->print("attempting to add null meta to shared directory");
        return;
    }
    // The pseudo-directory is matched by exact text, not by samePath, and is not part of the
    // directory list.
    if (zq_strcmp(directory, INCOMPLETE) == 0) {
        incomplete.getFiles()->add(record);
        return;
    }
    zq_mutex_guard guard(mutex);
    if (ShareDirectory* found = findUnlocked(directory)) {
        found->getFiles()->add(record);
        return;
    }
    if (g_uiGateway) {
        zq_str text = g_xmlStringTable.text("addingDirsFromAdd", "adding sharedirector from add():");
        g_uiGateway->printLine("%s %s", text.c_str(), directory ? directory : "");
    }
    // A record for an unlisted directory is not lost: the directory is created and appended like
    // the others, so getDirectories and save include it from now on.
    ShareDirectory* made = new ShareDirectory(directory);
    made->getFiles()->add(record);
    directories.append(made);
}

void ShareList::removeFile(const char* directory, FileMeta* record) {
    if (!record) return;
    zq_mutex_guard guard(mutex);
    ShareDirectory* found = directory ? findUnlocked(directory) : nullptr;
    // A null directory, or one not in the list, such as INCOMPLETE, leads to the incomplete group.
    FileList* files = found ? found->getFiles() : incomplete.getFiles();
    files->getList()->remove(record);
}

// Empties the groups but keeps the directories, so the same paths can be filled again.
void ShareList::forgetFiles() {
    zq_mutex_guard guard(mutex);
    LLNode* cursor = nullptr;
    while (void* element = LL::nextElement(&directories, cursor)) directoryOf(element)->getFiles()->forgetAll();
    incomplete.getFiles()->forgetAll();
}

// The mutex is released on return while the list still belongs to its directory. The pointer must
// not be used after removeDirectory, setDirectories or clear has deleted that directory.
FileList* ShareList::getFileList(const char* directory) {
    if (zq_strcmp(directory, INCOMPLETE) == 0) return incomplete.getFiles();
    zq_mutex_guard guard(mutex);
    ShareDirectory* found = findUnlocked(directory);
    return found ? found->getFiles() : nullptr;
}

int ShareList::directoryCount() {
    zq_mutex_guard guard(mutex);
    return directories.count();
}

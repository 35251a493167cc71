#include "download/partial/CorePartialFileContext.h"

#include "common/records/FileList.h"
#include "common/records/FileMeta.h"
#include "core/MessageQ.h"
#include "download/partial/CrumbAnnouncement.h"
#include "download/DownloadPlaces.h"

namespace {

}  // namespace

CorePartialFileContext::CorePartialFileContext(DownloadPlaces* transferOptions, FileList* sharedFiles,
                                               UploadRequests* uploadPool, MessageQ* messages)
    : options(transferOptions), shared(sharedFiles), uploads(uploadPool), queue(messages) {}

zq_str CorePartialFileContext::tempDirectory() { return options ? options->getTempDir() : zq_str(""); }

zq_str CorePartialFileContext::incomingDirectory() { return options ? options->getIncomingDir() : zq_str(""); }

bool CorePartialFileContext::keepCorrupted() { return !options || options->getSaveCor() != 0; }

void CorePartialFileContext::addShared(FileMeta* record) {
    if (!record) return;
    // addUnique is true when the file is listed already: the copy is not needed.
    if (!shared || shared->addUnique(record)) delete record;
}

// The completion thread changes the shared list while the core thread looks
// records up in it and uses them after the lookup: a listed record is therefore
// never changed or freed in place. It is taken out (or replaced by a changed
// copy) under the list's lock, and the core thread, which alone may still be
// using it, deletes it when it handles the retirement.
void CorePartialFileContext::retire(FileMeta* record) {
    if (record) (queue ? queue : &g_messageQ)->post(MSG_SHARED_RETIRE, record);
}

void CorePartialFileContext::removeShared(const UniqueID& fileHash) {
    if (!shared) return;
    FileMeta* found = nullptr;
    {
        LLsafe::Guard guard(shared->getList());
        found = shared->findByHashLocked(fileHash);
        if (found) guard.remove(found);
    }
    retire(found);
}

bool CorePartialFileContext::setSharedPath(const UniqueID& fileHash, const char* path, uint32_t date) {
    if (!shared) return false;
    FileMeta* old = nullptr;
    {
        LLsafe::Guard guard(shared->getList());
        LL* list = guard.plain();
        int index = 0;
        LLNode* cursor = nullptr;
        while (void* element = guard.next(cursor)) {
            FileMeta* file = dynamic_cast<FileMeta*>(static_cast<Meta*>(element));
            if (file && file->getFileHash() == fileHash) {
                old = file;
                break;
            }
            index++;
        }
        if (!old) return false;
        FileMeta* moved = new FileMeta(*old);
        moved->setPath(path);
        moved->setDate(date);
        // The unlocked operation: the lock is held here.
        list->LL::setAt(index, moved);
    }
    retire(old);
    return true;
}

// Crumbs are verified on the hash thread and on completion threads as well as
// on the core thread, while only the core thread may walk the upload slots and
// send on their connections: the announcement is always handed to it.
void CorePartialFileContext::announceCrumb(const UniqueID& fileHash, uint32_t crumb) {
    CrumbAnnouncement* announcement = new CrumbAnnouncement;
    announcement->uploads = uploads;
    announcement->fileHash.copy(fileHash);
    announcement->crumb = crumb;
    (queue ? queue : &g_messageQ)->post(MSG_ANNOUNCE_CRUMB, announcement);
}

void CorePartialFileContext::publish() { (queue ? queue : &g_messageQ)->post(MSG_PUBLISH, nullptr); }

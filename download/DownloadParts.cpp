// The parts of a download that reach into the rest of the program: its partial
// file, its sources and the hash thread. Tests replace them with stand-ins.
#include "download/partial/CompPartialFile.h"
#include "download/partial/CompletedFileHasher.h"
#include "download/DLPool.h"
#include "download/Download.h"
#include "download/DownloadFileContext.h"
#include "download/sources/FileSource.h"
#include "download/sources/OtherFileSource.h"
#include "download/partial/PartialFile.h"

PartialFile* Download::newPartialFile(bool singleFile) {
    if (!fileContext) {
        fileContext = new DownloadFileContext(this, pool ? pool->getTransferOptions() : nullptr,
                                              pool ? pool->getSharedFiles() : nullptr, pool ? pool->getUploadPool() : nullptr);
    }
    if (singleFile) return new PartialFile(this, fileContext);
    return new CompPartialFile(this, fileContext);
}

FileSourceInterface* Download::newSource(UserMeta* user, Peer* peer) { return new FileSource(user, this, peer); }

FileSourceInterface* Download::newOtherSource(const char* text) {
    return OtherFileSource::create(pool ? pool->getProtocols() : nullptr, this, text);
}

void Download::queueForHashing() {
    CompletedFileHasher* hasher = pool ? pool->getHasher() : nullptr;
    if (partial && hasher) hasher->queueCompleted(partial);
}

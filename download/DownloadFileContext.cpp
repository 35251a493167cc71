/*
 * Connects a partial file to the download that owns it. Pause queries and crumb changes go
 * straight to that download and its progress table, while the record saver is looked up through
 * its pool.
 */
#include "download/DownloadFileContext.h"

#include "download/DLPool.h"
#include "download/Download.h"
#include "download/partial/PartialFile.h"

DownloadFileContext::DownloadFileContext(Download* owner, DownloadPlaces* options, FileList* shared,
                                         UploadRequests* uploads)
    : CorePartialFileContext(options, shared, uploads), download(owner) {}

bool DownloadFileContext::isPaused() { return download->isPaused(); }

void DownloadFileContext::progressInit(PartialFile* file) {
    // Without a file there is no size to set up from, so the table stays as it was.
    if (file) download->getProgress().init(file, file->getSize());
}

void DownloadFileContext::gotCrumb(uint32_t crumb) { download->getProgress().gotCrumb(crumb); }

void DownloadFileContext::resetCrumb(uint32_t crumb) { download->getProgress().resetCrumb(crumb); }

void DownloadFileContext::refreshRange(uint32_t a, uint32_t b) { download->getProgress().refreshCrumb(a, b); }

RecordSaver* DownloadFileContext::recordSaver() {
    // Null for a download that has no pool.
    DLPool* pool = download->getPool();
    return pool ? &pool->getRecordSaver() : nullptr;
}

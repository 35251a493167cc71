// The hash thread's dealings with a resumed download: it holds a reference on
// the partial file and one on its download from the moment the file is queued
// until the download has heard how the check of its data went.
#include "download/Download.h"
#include "download/partial/PartialFile.h"
#include "transfer/HashThread.h"

void HashThread::holdResumed(PartialFile* file) {
    file->addRef();
    if (Download* download = file->getDownload()) download->addRef();
}

bool HashThread::verifyResumed(PartialFile* file) { return file->verifyResumed(); }

// The download gives back its own reference in either case.
void HashThread::finishResumed(PartialFile* file, bool verified) {
    if (Download* download = file->getDownload()) {
        if (verified) download->hashingDone();
        else download->hashingFailed();
    }
    file->release();
}

void HashThread::dropResumed(PartialFile* file) {
    if (Download* download = file->getDownload()) download->release();
    file->release();
}

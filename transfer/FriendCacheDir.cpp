/*
 * Caches the file records of one named directory, replaces them as a whole and prints them through
 * the servant.
 */
#include "transfer/FriendCacheDir.h"

#include "core/Servant.h"
#include "common/output/UIGateway.h"

FriendCacheDir::FriendCacheDir(const char* directoryName) : name(directoryName ? directoryName : "") {}

FriendCacheDir::~FriendCacheDir() { files.deleteAll(); }

void FriendCacheDir::setFiles(FileList* received) {
    // copyFrom forgets the old records without deleting them.
    files.deleteAll();
    // Copies are taken, so the received list stays the caller's to free.
    files.copyFrom(received);
}

void FriendCacheDir::printFiles() {
    if (g_uiGateway) g_uiGateway->printLine("%d files:", files.count());
    if (g_servant) g_servant->printFileList(&files);
}

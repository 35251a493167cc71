/*
 * Runs the partial file's handed checks; destruction waits until the thread idles.
 */
#include "download/partial/CheckThread.h"

#include "download/partial/PartialFile.h"

CheckThread::~CheckThread() { waitUntilIdle(); }

void CheckThread::work() {
    if (file) file->runHandedChecks();
}

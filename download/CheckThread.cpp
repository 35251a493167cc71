/*
 * Runs the partial file's handed-over checks on a thread and lets destruction wait until it is
 * idle.
 */
#include "download/CheckThread.h"

#include "download/PartialFile.h"

CheckThread::~CheckThread() { waitUntilIdle(); }

void CheckThread::work() {
    if (file) file->runHandedChecks();
}

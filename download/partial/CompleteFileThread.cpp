/*
 * Completes the download on its own thread; destruction waits until it idles.
 */
#include "download/partial/CompleteFileThread.h"

#include "download/Download.h"

CompleteFileThread::~CompleteFileThread() { waitUntilIdle(); }

void CompleteFileThread::work() {
    if (download) download->completeFile();
}

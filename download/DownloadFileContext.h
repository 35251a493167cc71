#pragma once

#include "download/partial/CorePartialFileContext.h"

class Download;

// The context of a download's partial file: the program's shared objects answer
// the directories, the shared list and the announcements; the download answers
// its pause state and keeps its crumb table in step with every verified or
// reopened crumb.
class DownloadFileContext : public CorePartialFileContext {
public:
    DownloadFileContext(Download* download, DownloadPlaces* options, FileList* shared, UploadRequests* uploads);

    bool isPaused() override;
    void progressInit(PartialFile* file) override;
    void gotCrumb(uint32_t crumb) override;
    void resetCrumb(uint32_t crumb) override;
    void refreshRange(uint32_t a, uint32_t b) override;
    // A download's checks run beside the core thread.
    bool checksOnThread() override { return true; }
    // The pool's record thread.
    RecordSaver* recordSaver() override;

private:
    Download* download;
};

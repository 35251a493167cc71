#pragma once

#include "download/partial/PartialFileContext.h"

class FileList;
class MessageQ;
class DownloadPlaces;
class UploadRequests;

// The part of a partial file's context that the program's shared objects answer:
// the directories of the transfer options, the shared file list, the upload pool
// (crumb announcements) and the message queue (publishing). The download's own
// part (pause state, crumb table) does nothing here; a download overrides it.
class CorePartialFileContext : public PartialFileContext {
public:
    // Null uploads and queue stand for the program's own; null options or shared
    // list leave the directories empty and the sharing out.
    CorePartialFileContext(DownloadPlaces* options, FileList* shared, UploadRequests* uploads = nullptr,
                           MessageQ* queue = nullptr);
    virtual ~CorePartialFileContext() {}

    zq_str tempDirectory() override;
    zq_str incomingDirectory() override;
    // "saveCor" of the options (on without options).
    bool keepCorrupted() override;
    void addShared(FileMeta* record) override;
    void removeShared(const UniqueID& fileHash) override;
    bool setSharedPath(const UniqueID& fileHash, const char* path, uint32_t date) override;
    void announceCrumb(const UniqueID& fileHash, uint32_t crumb) override;
    void publish() override;
    bool isPaused() override { return false; }
    void progressInit(PartialFile*) override {}
    void gotCrumb(uint32_t) override {}
    void resetCrumb(uint32_t) override {}

private:
    // Hands a record that left the shared list to the core thread to be deleted.
    void retire(FileMeta* record);

    DownloadPlaces* options;
    FileList* shared;
    UploadRequests* uploads;
    MessageQ* queue;
};

#pragma once

class FileList;
class LL;

// What a browsing peer is answered from: the shared directories and their files.
class ShareDirectories {
public:
    // The pseudo-directory of the shared records of downloads in progress.
    static constexpr const char* INCOMPLETE = "!Incomplete Files";

    // Appends a new zq_str per shared directory, in share-list order; the
    // caller frees them.
    virtual void listShareDirs(LL* out) = 0;
    // The files of one shared directory, or null for an unknown one.
    virtual FileList* getDirFiles(const char* directory) = 0;

protected:
    ~ShareDirectories() {}
};

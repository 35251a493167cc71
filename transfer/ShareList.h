#pragma once
#include "common/list/LL.h"
#include "download/peer/ShareDirectories.h"
#include "transfer/ShareDirectory.h"
#include "zqmin/threads/linux/zq_threads.h"

class FileList;
class FileMeta;
class FileSaver;
class zq_file;

// The shared directories, in the order the user gave them, each with the shared
// records found in it, plus the pseudo-directory "!Incomplete Files" holding
// the shared records of downloads in progress. The directory paths live in
// "share.dat": a plain run of length-prefixed strings, no header, no count.
// The incoming directory is always shared.
//
// A directory stays in the list while it can't be listed (a disk not mounted,
// a link to a folder that is gone): the hash thread says so at each run and
// shares its files once it is back. Only a typed "a" checks that it is there.
//
// The core thread and the hash thread both change and read the directory
// list, so every operation on it holds the list's own lock; each file list
// takes its own lock as well.
class ShareList {
public:
    static constexpr const char* INCOMPLETE = ShareDirectories::INCOMPLETE;

    ShareList();
    ShareList(const ShareList&) = delete;
    ShareList& operator=(const ShareList&) = delete;
    virtual ~ShareList();

    // A file that can't be read whole is kept aside; the directories read
    // before the damage are used.
    void load(const char* path);
    // The directories stored in the stream (null: none), then the incoming
    // directory; false when the stream could not be read whole.
    bool loadFrom(zq_file* in);
    // Writes "share.dat" through the saver, which the caller never waits for;
    // without one, on the calling thread.
    void save(const char* path, FileSaver* saver = nullptr);
    // With the check the directory must not be shared yet ("directory already
    // added."); whether it is there now is the caller's to ask.
    void addDirectory(const char* path, bool check);
    void removeDirectory(const char* path);
    void setDirectories(LL* paths);
    void clear();
    // Appends new zq_str copies of the directory paths; the caller owns them.
    void getDirectories(LL* out);
    void addFile(const char* directory, FileMeta* record);
    void removeFile(const char* directory, FileMeta* record);
    void forgetFiles();
    // "!Incomplete Files" (exactly) or the first directory of that path; null when none.
    FileList* getFileList(const char* directory);
    int directoryCount();

    // Whether two paths name the same directory: letters compared without case,
    // '/' and '\' alike, one trailing separator ignored.
    static bool samePath(const char* a, const char* b);

private:
    // The callers hold the lock.
    ShareDirectory* findUnlocked(const char* path);
    void addUnlocked(const char* path, bool check);
    void clearUnlocked();

    ShareDirectory incomplete;
    LL directories;
    zq_mutex mutex;
    // A damaged share.dat that could not be kept aside stays as it is: never saved over.
    bool keptInPlace = false;
};

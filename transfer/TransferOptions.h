#pragma once
#include <atomic>
#include <cstdint>

#include "download/DownloadPlaces.h"
#include "zqmin/string/zq_str.h"
#include "zqmin/threads/linux/zq_threads.h"

// The transfer side's settings, kept as keys of the options record in
// "pref.met": the door port, the incoming and temp directories, who may send
// private messages or browse, whether a corrupted download is kept, and the
// disk space held in reserve. It also builds the paths of the transfer side's
// files in the base directory.
//
// The directories are read by the hash thread, the completion threads and the
// console, so their getters and setters take the lock; the door port is read
// without it. The three getters the download pool reads are virtual so that the
// pool can be driven with stand-in settings.
class TransferOptions : public DownloadPlaces {
public:
    static constexpr int DEFAULT_PORT = 4662;
    static constexpr uint64_t DEFAULT_RESERVE = 104857600;  // 100 MiB

    TransferOptions();
    TransferOptions(const TransferOptions&) = delete;
    TransferOptions& operator=(const TransferOptions&) = delete;
    virtual ~TransferOptions();

    // Reads the keys (defaults for missing ones), builds the file paths and
    // creates the incoming and temp directories with their parents.
    void load();
    // Writes the eight keys back into the options record.
    void save();

    virtual zq_str getTempDir();
    virtual zq_str getIncomingDir();
    // "resHD": the free bytes kept in reserve on the temp and incoming partitions.
    virtual uint64_t getReserve() { return reserve; }

    int getPort() const { return port.load(); }
    // A new port closes the current peer door and opens one on the new port.
    void setPort(int newPort);
    // Both make the directory when it is missing and try a file of their own in
    // it; when it can't be written, one line names it and the cause, the old
    // directory stays and the result is false.
    bool setIncomingDir(const char* path);
    // Also false when the path is the current one or downloads are pending.
    bool setTempDir(const char* path);
    void setReserve(uint64_t bytes) { reserve = bytes; }

    const char* getKnownPath() const { return knownPath.c_str(); }
    const char* getSharePath() const { return sharePath.c_str(); }
    const char* getFriendPath() const { return friendPath.c_str(); }
    const char* getQueuePath() const { return queuePath.c_str(); }

    int getPmAllow() const { return pmAllow; }
    void setPmAllow(int value) { pmAllow = value; }
    int getFrAllow() const { return frAllow; }
    void setFrAllow(int value) { frAllow = value; }
    int getSaveCor() const { return saveCor; }
    void setSaveCor(int value) { saveCor = value; }
    int getVerifyCancel() const { return verifyCancel; }
    void setVerifyCancel(int value) { verifyCancel = value; }

    // "resHD" is stored in KiB: a stored value becomes bytes (a negative one
    // means no reserve), and bytes are stored truncated to KiB, at most the
    // largest int.
    static uint64_t reserveFromKiB(int32_t kib);
    static int32_t reserveToKiB(uint64_t bytes);

private:
    // Makes the directory when missing and checks that it can be written; false
    // with one line naming it and the cause.
    static bool usableDirectory(const char* path);
    // The directory under the key, or the base directory's subdirectory.
    zq_str directoryOption(const char* key, const char* subdirectory);

    zq_mutex lock;
    zq_str incomingDir;
    zq_str tempDir;
    // Read by other threads without the lock.
    std::atomic<int> port;
    zq_str knownPath;
    zq_str sharePath;
    zq_str friendPath;
    zq_str queuePath;
    int pmAllow;
    int frAllow;
    int saveCor;
    int verifyCancel;
    uint64_t reserve;
};

extern TransferOptions g_transferOptions;

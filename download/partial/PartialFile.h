#pragma once
#include <memory>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "common/bits/BoolArray.h"
#include "common/bits/RefCounter.h"
#include "common/records/FileMeta.h"
#include "download/partial/CheckThread.h"
#include "download/partial/DataOrigins.h"
#include "download/partial/GapList.h"
#include "download/partial/PartHashFeed.h"
#include "zqmin/fs/zq_fs.h"
#include "download/sources/SourceFailures.h"
#include "zqmin/string/zq_str.h"
#include "zqmin/threads/linux/zq_threads.h"

class Download;
class FilePart;
class PartialFileContext;
struct LeftoverFiles;
struct RecordSnapshot;
class UserMeta;
class zq_file;

// What a partial file is doing: its writes and uploads happen only while downloading.
enum PartialFileState {
    PFS_DOWNLOADING = 0,
    PFS_COMPLETING = 1,  // all data received; the completion thread works on it
    PFS_COMPLETE = 2,    // moved to the incoming directory
    PFS_CANCELLED = 3,   // cancelled, or corrupt
};

// The on-disk store of one download in progress, in the single-file layout: one
// data file "<n>.part" in the temp directory and its record "<n>.part.met". It is
// the gap list of the file; it writes received blocks, verifies every complete
// part (MD4) and every complete crumb (first 8 bytes of the MD4) against the
// hash set, shares the verified pieces, serves uploads from verified data, saves
// its record through a safe write, and at the end checks the whole file and
// moves it to the incoming directory.
//
// The lock guards the data file and the parts: writeBlock holds it throughout,
// readForUpload and closeData take it, verification on the hash thread takes it
// for one batch of checks at a time, and the download's check threads take it to
// hand out and judge checks (they read the bytes without it). It is taken before
// the gap list's mutex.
class PartialFile : public RefCounter, public GapList {
public:
    static constexpr int SINGLE_FILE_VERSION = 0xE0;
    static constexpr int DIRECTORY_VERSION = 0xE1;
    static constexpr int CRUMBS_PER_PART = 20;
    // readForUpload: 0 read, 1 to 3 the state (nothing read), 4 not available.
    static constexpr int READ_OK = 0;
    static constexpr int READ_UNAVAILABLE = 4;
    // Part files kept open at once by one download; the least recently used one
    // is closed when another is needed, and reopened when it is used again.
    static constexpr size_t MAX_OPEN_PART_FILES = 8;
    // A crumb whose data differs from its crumb hash this many times running is
    // kept for the check of its whole part (the crumb hash may be the wrong one).
    static constexpr uint8_t CRUMB_FAILURES_KEPT = 2;

    // The context may be null only for a partial file that is never created or
    // loaded; every file operation then fails.
    explicit PartialFile(Download* download, PartialFileContext* context = nullptr);
    ~PartialFile() override;
    PartialFile(const PartialFile&) = delete;
    PartialFile& operator=(const PartialFile&) = delete;

    // Takes the record as the file's own, builds the parts and the progress, and
    // trusts the parts whose own files are unchanged since the last save.
    virtual void setup(FileMeta* record);
    virtual void trustCompleteOnLoad();
    virtual void createParts();
    virtual zq_str metPath();
    // A resumed download from its record (which loses the tags the partial file
    // keeps apart); number is the record's number (the directory layout's).
    virtual bool loadFromMet(FileMeta* record, int number);
    // A new download of the file the record describes.
    virtual bool createNew(FileMeta* record);
    virtual void cancel();
    virtual int readForUpload(void* buffer, uint32_t start, uint32_t end);
    // The stream is positioned at the block's bytes; from is the source that
    // sent them (null when unknown). A block of a banned source is ignored.
    // True while gaps remain.
    virtual bool writeBlock(zq_file* stream, uint32_t start, uint32_t end, UserMeta* from = nullptr);
    // On the completion thread: true when the file is whole, right and moved.
    // Otherwise the state tells a corrupt file (not downloading) from one
    // that goes on; one whose data is all there could not be moved
    // (getMoveError) or not be checked for a passing fault (getCheckError).
    virtual bool complete();
    virtual void closeData();
    // Saves the record while downloading: a snapshot is taken now (the
    // download's lock held) and written by the download pool's record thread,
    // or at once where there is none. The data the record claims is forced to
    // the disk first; a failed write keeps the previous record, reports the
    // cause and is tried again.
    virtual void saveMet(Download* download);
    // The record as it stands now, and what must be on disk before it; null
    // when the file is not downloading.
    std::unique_ptr<RecordSnapshot> snapshotRecord(Download* owner);
    // Writes a snapshot (on the record thread); true when the record holds it.
    bool writeRecord(RecordSnapshot& snapshot);
    // Waits until every save and removal queued for this file is done.
    void waitForRecordJobs();
    // Kept by the record thread.
    void recordJobQueued() { recordJobs++; }
    void recordJobDone() { recordJobs--; }
    // The download is going: the file (which a queued save may keep a little
    // longer) no longer reaches it or its context.
    void leaveDownload();
    virtual int getProgress();
    // The bodies of the hash-set answers; true when the hash set was taken.
    virtual bool setHashSetEx(zq_file* packet);
    virtual bool setHashSet(zq_file* packet);
    // The most times the end check reads a finished file that is written to
    // while it is read.
    static constexpr int MAX_END_READS = 3;
    // Verifies every complete part and crumb not yet verified. Always true.
    virtual bool verifyPass();
    // On the hash thread, for a download resumed at start-up: takes up from
    // what is on disk an end that was cut short (a copy into the incoming
    // directory left half done, a finished file already there), then
    // verifyPass unless that ended the download. Always true.
    virtual bool verifyResumed();
    // The resumed data file is gone and its finished file is not in the
    // incoming directory either.
    bool dataLost() const { return lost.load(); }
    // The longest a crumb or part whose bytes are all here waits for its check
    // while no batch fills up.
    static constexpr int MAX_CHECK_DELAY_MS = 1000;
    // Threads that hash one download's checks at once (the checks of a file's
    // last bytes, its parts among them, come all together).
    static constexpr int CHECK_THREADS = 3;
    // On the download's tick: runs the checks that have waited long enough;
    // true when it ran some.
    bool tickChecks(int elapsed);
    // Runs every check that is due at once; true when something was verified.
    bool checkDueNow();
    // On the check thread: hashes the batches handed to it, then judges them
    // under the lock, until no batch is left.
    void runHandedChecks();

    // One crumb's or part's check, or the advance of a part's running digest,
    // as hashed in a batch.
    struct Check {
        int part = 0;
        int crumb = -1;      // the crumb checked; -1 for the part's own check
        bool feed = false;   // advances the part's running digest, checks nothing
        uint32_t from = 0;   // the bytes hashed
        uint32_t to = 0;
        MD4Context context;  // the digest so far (a part's starts from its running digest)
        bool read = true;    // false when the bytes could not be read
        // Why they could not: the errno of an open or read that failed, 0 for
        // a file too short (its bytes are not there).
        int readError = 0;
        // Where the check thread reads the bytes: the file that holds them, and
        // the place in the whole file of that file's first byte.
        std::string path;
        uint32_t baseOffset = 0;
        // The writes into [from, to) counted when the check was made: the bytes
        // hashed are the ones there if the count is the same when it is judged.
        uint64_t writes = 0;
        // The digest, once the context is finalized.
        unsigned char digest[16] = {};
        bool finalized = false;
    };
    // The byte ranges put back into the gap list by failed checks since the
    // last call, in the order they failed; the list is emptied.
    std::vector<Gap> takeResetRanges();
    // The sources banned by failed checks since the last call (records that
    // live as long as the partial file); the list is emptied.
    std::vector<UserMeta*> takeBannedSources();
    // Whether the user's data failed too often for this file lately.
    bool isSourceBanned(UserMeta* user);
    // The failures counted against the user and not yet punished.
    int sourceFailures(UserMeta* user);
    // Bans run down by the elapsed milliseconds.
    void tickBans(int elapsed);
    // True when no byte is missing and the file is still downloading: the data
    // is all there and the download may be finished.
    bool dataComplete();
    virtual zq_str dataDirectory();
    // Registers a copy of the shared entry again (after the shared list was rebuilt).
    virtual void updateSharedEntry();

    // How far the record on disk is behind (takeRecordLag).
    enum RecordLag { RECORD_CURRENT = 0, RECORD_DATA = 1, RECORD_URGENT = 2 };
    // What happened since the last call, which forgets it: RECORD_URGENT when a
    // part was verified or data was lost (the record should be saved now),
    // RECORD_DATA when only data arrived.
    int takeRecordLag();

    // The download's files where they belong (core thread, download's lock
    // held): a removed directory is made again, open files deleted with it are
    // copied back under their names, and what closed files took with them is
    // fetched again. False when that can't be done (the cause is kept for
    // takeStoreProblem).
    bool keepStore();
    // The cause (an errno) of a write or keepStore that failed since the last
    // call, which forgets it, with the directory it concerns; 0 when none. told
    // says whether a failure was handed out before with no write succeeding
    // since (or forgetStoreProblem), so that it is reported once.
    int takeStoreProblem(zq_str& directory, bool& told);
    // The user took the download up again: a failure that comes back is new.
    void forgetStoreProblem();
    // A failure was handed out and no write succeeded since.
    bool storeTroubled();

    const char* getName() { return fileRecord.getName(); }
    FileMeta* getFileMeta() { return &fileRecord; }
    // A copy of the record, taken under the lock (the hash answers of peers
    // change it under the lock).
    std::unique_ptr<FileMeta> copyRecord();
    // Sets a special tag of the record under the lock.
    void setRecordSpecialTag(int tag, const void* value);
    const UniqueID& getFileHash() const { return fileRecord.getFileHash(); }
    uint32_t getSize() const { return size; }
    int getPartCount() const { return partCount; }
    int getCrumbCount() const;
    int getState() const { return state; }
    void setState(int newState) { state = newState; }
    int getNumber() const { return number; }
    int getVersion() const { return version; }
    const char* dataFileName() const { return dataName.c_str(); }
    // The bytes received, blocks that came twice and data that failed its
    // check included.
    uint64_t getTransferred() const { return transferred; }
    // The bytes of the file held here (whatever is not missing).
    uint64_t heldBytes() { return size - missingIn(0, size); }
    bool hashSetKnown() const { return hashKnown; }
    // Why the last move of the finished file failed (an errno); 0 when it didn't.
    int getMoveError() const { return moveError.load(); }
    // Why the last end could not check the finished file (an errno of a fault
    // that passes: it is tried again); 0 when it could.
    int getCheckError() const { return checkError.load(); }
    // The cause given when the finished file kept changing while it was read.
    static constexpr int CHANGED_WHILE_READ = EAGAIN;
    // Whether part or crumb hashes are still missing for the checks.
    bool needsHashSet() { return !hashKnown || (getCrumbCount() >= 2 && !fileRecord.hasAllCrumbHashes()); }
    bool isPartVerified(int part);
    bool isCrumbVerified(int crumb);
    // A copy of the verified-crumb map.
    BoolArray verifiedCrumbMap();
    FileMeta* getSharedEntry() { return sharedEntry; }
    PartialFileContext* getContext() { return context; }
    // The owning download (not owned).
    Download* getDownload() { return download; }

    // True when the map (of crumb-count bits) has a crumb not verified here.
    bool lacksAnyOf(const BoolArray* map);
    // True when a crumb verified here is missing from the map (a map of no bits
    // stands for the whole file).
    bool hasAnyNotIn(const BoolArray* map);

    // The bounds of part i and crumb j.
    void partRange(int part, uint32_t& start, uint32_t& end) const;
    void crumbRange(int crumb, uint32_t& start, uint32_t& end) const;

protected:
    // Gap tags from the record (removed from it), clipped to the file and merged.
    void loadGaps(FileMeta* record);
    // Takes the received-bytes tag out of the record.
    void loadTransferred(FileMeta* record);
    // Removes the tags the record keeps for the download, so that only the file's
    // own tags stay in memory.
    static void stripDownloadTags(FileMeta* record);
public:
    // Sets the tags of the gaps on a record, numbered in list order (any gap tags
    // it held before are dropped).
    static void appendGapTags(FileMeta* record, const std::vector<Gap>& missing);

protected:
    // The checks a loaded record must pass before anything is built from it.
    static bool recordUsable(FileMeta* record);
    // Keeps what a cancel of an unusable record needs; false.
    bool keepUnusable(FileMeta* record);

    // Checks part i alone, now; true when it proved right.
    bool verifyPart(int part);
    // Notes the crumbs and parts that [start, end) made whole and that wait
    // for their checks.
    void noteDue(uint32_t start, uint32_t end);
    bool checksDue() const;
    // Whether [start, end) holds bytes of a known source with no verified data yet.
    bool holdsUnprovenData(uint32_t start, uint32_t end) const;
    // The due checks are to run now (see unprovenDue), else when they fill a
    // batch or whole is set.
    bool checksWanted(bool whole) const;
    // Runs the due crumb checks, and the due part checks when all is set or
    // they fill a batch of their own; true when something was verified. The
    // caller holds the lock.
    bool runDueChecks(bool all);
    Check crumbCheck(int part, int crumb);
    Check partCheck(int part);
    // Lanes the checks leave free advance running part digests.
    void addFeedChecks(std::vector<Check>& checks);
    // Hashes every check's bytes, read from its part's file, several side by side.
    // The caller holds the lock.
    void hashChecks(std::vector<Check>& checks);
    // Makes the due checks (as runDueChecks) and hands them to the check thread.
    // The caller holds the lock.
    void handChecks(bool all);
    // The due checks runDueChecks would run now, with the running digests that
    // may advance in the lanes left free.
    std::vector<Check> dueChecks(bool all);
    // The due checks run now: on the check thread when the context asks for it
    // (unless a batch is there already), else at once.
    void startChecks(bool all);
    // Counts a write into [from, to) for the crumbs it touches.
    void countWrite(uint32_t from, uint32_t to);
    // Where the check thread reads the check's bytes (the file, and the file
    // offset of byte 0 of the whole file's range it holds), and the writes
    // into them so far; the file is flushed first.
    void placeForThread(Check& check);
    // Writes into [from, to) so far.
    uint64_t writesIn(uint32_t from, uint32_t to) const;
    // Judges a batch hashed on the check thread; what changed since it was made
    // is due again. The caller holds the lock.
    bool judgeHanded(std::vector<Check>& checks);
    // What a hashed check decides (a crumb or part verified or fetched again);
    // true when something was verified.
    bool judge(Check& check);
    // The check's digest (its context finalized on first use).
    const unsigned char* digestOf(Check& check);
    // Whether a hashed crumb or part check matches its hash.
    bool passes(Check& check);
    // Judges the hashed checks, those that pass first; true when something was
    // verified.
    bool judgeAll(std::vector<Check>& checks);
    // Part i proved right by its part hash.
    void partVerified(int part);
    // Where part k's running digest may advance to: the end of the verified
    // crumbs that follow what it covers.
    uint32_t catchUpEnd(int part);
    // After a block [start, end): notes what it made whole, and runs the checks
    // once they fill a batch or nothing is missing any more.
    void verifyTouched(uint32_t start, uint32_t end);
    // A crumb whose data differs from its crumb hash: fetched again, or (when the
    // crumb hash looks wrong) kept until the whole part can be checked.
    void crumbFailed(int part, int crumb, uint32_t a, uint32_t b);
    // The part file i for an access, closing the least recently used one when
    // too many are open. The caller holds the lock.
    FilePart* usePart(size_t i);
    void markPart(int part, bool ok);
    // Puts [a, b) back for download; "Corruption found" is printed unless it was
    // printed for this part and each of the culprits before.
    void reAddGap(uint32_t a, uint32_t b, const std::vector<int>& culprits);
    // A part that failed its check: unverified, missing again, its crumbs reset.
    // The caller holds the lock.
    void reopenPart(int part);
    // A part whose hash differs: the crumbs that fail their own hashes are
    // fetched again, the crumbs proven good are kept.
    void partFailed(int part);
    // Crumb j proved good by its crumb hash.
    void crumbVerified(int crumb);
    // One failed check over these crumbs: its sources are blamed, the crumbs
    // fetched again (their counts of failed checks restarted when asked).
    void reopenCrumbs(const std::vector<int>& crumbs, bool resetCounts);
    // One failed check over data of these origins; the sources it bans lose
    // their unverified bytes. The caller holds the lock.
    void blame(const std::vector<int>& culprits);
    void addToShared();
    // The directory the data lives in exists (made again when it was
    // removed); false with errno set when it can't be made. The caller holds
    // the lock.
    bool ensureDirectory();
    // Every open file of the download that was deleted gets its name back;
    // false (the cause kept) when one can't. The caller holds the lock.
    bool keepOpenFiles();
    // A part whose file went away with bytes in it: they are fetched again.
    // The caller holds the lock.
    void partLost(int part);
    // Keeps the first failure of a write or of keepStore (caller holds the lock).
    void noteStoreProblem(int cause);
    // Deletes the record under both names.
    void deleteRecord();
    void deleteParts();
    // The files of the download on disk, for a cancel to delete.
    virtual std::unique_ptr<LeftoverFiles> leftovers();
    // The data the record claims and the names that hold it, forced to the
    // disk; 0, or the errno of what failed (with failed naming it).
    int syncClaimed(const RecordSnapshot& snapshot, zq_str& failed);
    // The finished file in the incoming directory, under the download's name
    // or a numbered form of it, when a move there was cut short before the
    // record (and, across file systems, the data) went; true (the file shared
    // there) when found.
    bool findFinished();
    // After the finished file reached the incoming directory: the record goes
    // (and with it the download), then the temp directory's entry of it.
    virtual void removeFinished();
    void openedDataFile(zq_file* file);
    // After a completion that did not move the file (it could not, or its
    // end check failed): the data file is opened again and the file is
    // downloading once more. False (errno set) when the data file can't be
    // opened; a write then opens it.
    bool reopenData(const char* path);
    static uint32_t modificationTime(const char* path);
    // The hash of each part of a file as read, none for a part the file is
    // too short to hold.
    using PartHashes = std::vector<std::optional<UniqueID>>;
    // What the end check found.
    enum EndCheck {
        END_RIGHT,   // the file whose hash is the file hash
        END_WRONG,   // read, and some part's hash differs (or the file is short)
        END_UNREAD,  // not read whole for a fault that passes (cause set)
    };
    // A file that can't be read for the cause: a file that is gone is no
    // passing fault, its bytes are.
    static EndCheck unreadOrGone(int cause) { return cause == ENOENT ? END_WRONG : END_UNREAD; }
    // The end check: the finished file at path read whole, every byte of it
    // (nothing is taken from the checks made while the bytes came in: they may
    // have been written to since, by this program or another). Right when its
    // hash is the file hash and its settled stamp from before the read still
    // holds after it, so that the file that is moved next is the file that was
    // hashed. A file written to while it is read is read again, up to
    // MAX_END_READS times. A file that can't be opened or read (no
    // descriptors, a read error) is no wrong file: the check is tried again
    // later; only a file that is gone counts as wrong. partHashes: the hashes
    // of its parts as last read.
    EndCheck checkFinishedFile(const char* path, PartHashes& partHashes, int& cause);
    // Hashes every part of the file at path, several side by side; 0, or the
    // errno of a read or open that failed (a part past the file's end only
    // has no hash).
    int hashPartsOf(const char* path, PartHashes& partHashes);
    // After a failed end check: each part whose hash differs from the one read
    // at the end (or that was not there) is fetched again; every part when
    // none differs (the file was wrong all the same). Takes the lock.
    void reopenDifferentParts(const PartHashes& partHashes);

    int joinProgress;
    zq_mutex lock;
    std::vector<FilePart*> parts;
    zq_str dataName;
    zq_file* dataFile;
    int version;
    int partCount;
    FileMeta fileRecord;
    FileMeta* sharedEntry;
    // Set by the completion thread without the lock.
    std::atomic<int> state;
    int number;
    BoolArray verifiedCrumbs;
    BoolArray verifiedParts;
    // The running digests of the parts, and the read buffers of hashChecks (one
    // per lane).
    PartHashFeed partFeeds;
    std::vector<unsigned char> hashBuffers;
    // Crumbs and parts whose bytes are all here, waiting for their checks, and
    // for how many milliseconds of ticks something has waited.
    std::vector<int> dueCrumbs;
    std::vector<int> dueParts;
    int dueAge = 0;
    // A due crumb holds bytes of a source that has not proved itself yet: its
    // check does not wait for a batch, so that a source sending garbage is
    // found out after a few crumbs, and an honest one is trusted soon.
    bool unprovenDue = false;
    // Writes per crumb in this run (see Check::writes).
    std::vector<uint64_t> crumbWrites;
    // The checks handed to the check threads and not taken yet, and how many
    // they have taken and not judged yet.
    std::vector<Check> handed;
    size_t hashing = 0;
    // Checks are with the check threads.
    bool checking() const { return !handed.empty() || hashing > 0; }
    // Every check thread has left.
    void waitForCheckers();
    Download* download;
    uint32_t size;
    uint64_t transferred;
    bool hashKnown;
    PartialFileContext* context;
    // Part indexes whose files are open, least recently used first.
    std::vector<size_t> openParts;
    // Failed checks per crumb since its part was last reset; a crumb that fails
    // again is kept for the check of its whole part.
    std::vector<uint8_t> crumbFailures;
    // Ranges put back by failed checks, for the download to tell its sources.
    std::vector<Gap> resetRanges;
    // Set by the completion thread.
    std::atomic<int> moveError{0};
    std::atomic<int> checkError{0};
    // Parts written since the last save forced them to the disk, and whether
    // the download's directory (or its data file) was made since then.
    std::vector<bool> unsyncedParts;
    bool directoryNew = false;
    // Saves and removals queued on the record thread and not done yet.
    std::atomic<int> recordJobs{0};
    // The directory layout's part files are (partly) joined into part 1's
    // file: only the end reads them.
    std::atomic<bool> joined{false};
    // A resumed data file was not there: the end may have moved it already.
    bool dataMissing = false;
    std::atomic<bool> lost{false};
    // The data file could not be opened again after an end: a write opens it.
    bool reopenWanted = false;
    // What the record on disk lacks (RecordLag), reset by takeRecordLag.
    int recordLag = RECORD_CURRENT;
    // The first write or keepStore failure since the last takeStoreProblem,
    // and whether one was handed out since writes last succeeded.
    int storeProblem = 0;
    bool storeProblemTold = false;
    // Who sent the bytes not verified yet, and the failures counted per source.
    DataOrigins origins;
    SourceFailures failures;
    // Sources banned since the download last asked.
    std::vector<int> bannedOrigins;
    // The sources blamed for each crumb that failed and is not verified yet:
    // when its part proves right, the crumb hash was the fault.
    std::vector<std::vector<int>> crumbBlame;
    // (part, origin) pairs for which "Corruption found" was printed; origin -1
    // stands for data of no known source.
    std::set<std::pair<int, int>> corruptionShown;
    // Last, so that they are gone (and their runs over) before anything they use.
    std::vector<std::unique_ptr<CheckThread>> checkers;
};

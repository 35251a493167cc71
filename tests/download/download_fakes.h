/*
 * Replaces the disk, the network and the hash thread beneath the real Download code, so a test can
 * drive its states and read back the order of calls. TestDownload overrides the factory methods,
 * so the download works on a MemoryPartial and on RecordingSources, which write into the sourceLog
 * it owns. Result flags choose success or failure and must be set before the call they affect.
 * Completion still runs on its own thread, so tests wait with settledStatus before they read
 * results, and PostedMessages then collects what was posted to g_messageQ.
 */
#pragma once
// Stand-ins around a download: a partial file that keeps everything in memory,
// a source that records what it is told, and a download that makes those and
// records what it would ask of the rest of the program.
#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "common/records/FileMeta.h"
#include "common/records/UserMeta.h"
#include "core/MessageQ.h"
#include "download/Download.h"
#include "download/sources/FileSourceInterface.h"
#include "download/partial/PartialFile.h"
#include "zqmin/file/zq_file.h"

namespace dltest {

using Log = std::vector<std::string>;

class MemoryPartial : public PartialFile {
public:
    explicit MemoryPartial(Download* d) : PartialFile(d, nullptr) {}

    // The call is logged before createOk is looked at, so a refused creation shows up too. take()
    // has to run before the gap and the progress are set up, because both use the size it sets.
    bool createNew(FileMeta* record) override {
        calls.push_back("createNew");
        if (!createOk) return false;
        take(record);
        addGap(0, size);
        download->getProgress().init(this, size);
        return true;
    }
    // A loaded file also starts as one gap over its whole size; a test that wants data present
    // calls fill() and setTransferred() afterwards.
    bool loadFromMet(FileMeta* record, int n) override {
        calls.push_back("loadFromMet " + std::to_string(n));
        if (!loadOk) return false;
        take(record);
        addGap(0, size);
        download->getProgress().init(this, size);
        return true;
    }
    bool writeBlock(zq_file* stream, uint32_t start, uint32_t end, UserMeta* = nullptr) override {
        // An ignored block returns true, the same answer as a block that leaves data missing, so
        // it can't finish the download.
        if (state != PFS_DOWNLOADING || start >= end || end > size) return true;
        std::string bytes(end - start, '\0');
        if (stream->read(&bytes[0], static_cast<int>(end - start)) != static_cast<int>(end - start)) return true;
        written.push_back(bytes);
        // Grows by the block's length even where the range was already filled.
        transferred += end - start;
        fill(start, end);
        // In a 100-byte file, block 0-60 returns true; 60-100 then closes the last gap and returns
        // false, which lets the download finish.
        return !isEmpty();
    }
    bool complete() override {
        // The completion thread runs this without the download's lock: a test
        // that looks at the state finish left holds it here meanwhile (bounded).
        for (int waited = 0; holdComplete.load() && waited < 5000; waited++) zq_sleep_ms(1);
        calls.push_back("complete");
        // With PFS_CANCELLED the download ends as corrupted; with PFS_DOWNLOADING it is queued
        // again to fetch the reopened data.
        if (!completeOk) state = afterFailure;
        else state = PFS_COMPLETE;
        return completeOk;
    }
    void saveMet(Download*) override { calls.push_back("saveMet"); }
    void closeData() override { calls.push_back("closeData"); }
    void cancel() override {
        calls.push_back("cancel");
        state = PFS_CANCELLED;
    }
    bool setHashSet(zq_file*) override {
        calls.push_back("setHashSet");
        return true;
    }
    bool setHashSetEx(zq_file*) override {
        calls.push_back("setHashSetEx");
        return true;
    }

    // Changes the counter and leaves the gaps alone, so the two can disagree: 27000 bytes counted
    // in a 5000-byte file that still has a gap.
    void setTransferred(uint64_t n) { transferred = n; }
    void setHashKnown(bool known) { hashKnown = known; }

    Log calls;
    std::vector<std::string> written;
    bool createOk = true, loadOk = true, completeOk = true;
    int afterFailure = PFS_CANCELLED;
    // Atomic because the test thread clears it while the completion thread polls it. Set it before
    // finish() starts the completion.
    std::atomic<bool> holdComplete{false};

private:
    void take(FileMeta* record) {
        size = record->getSize();
        fileRecord.setName(record->getName());
        fileRecord.setSize(size);
        fileRecord.setFileHash(record->getFileHash());
    }
};

class RecordingSource : public FileSourceInterface {
public:
    // The log is borrowed and may be null, which silences the source. A null user leaves the
    // default user record.
    RecordingSource(UserMeta* u, Log* l) : log(l) {
        if (u) user.assign(u);
    }
    ~RecordingSource() override { note("deleted"); }

    double speed() override { return 0.5; }
    int getStatus() override { return status; }
    const char* getUserName() override { return "peer"; }
    bool isUser(UserMeta* other) override { return user.isSameUser(other); }
    UserMeta* getUser() override { return &user; }
    bool matchesText(const char* text) override { return text && text == matchText; }
    void pause() override { note("pause"); }
    void cancel() override { note("cancel"); }
    void downloadDone() override { note("downloadDone"); }
    void diskFull() override { note("diskFull"); }
    void shutdown() override { note("shutdown"); }
    void resetRetries() override { note("resetRetries"); }
    bool tryConnect() override {
        note("tryConnect");
        return connects;
    }
    // Counted, not logged: a downloading file offers this on every pass, and the entries would
    // upset exact comparisons of the log.
    bool useOwnConnection() override {
        ownConnectionOffers++;
        return false;
    }
    bool requestHashSet() override {
        note("requestHashSet");
        return sendsHashSet;
    }
    void dataReceived(Peer*) override { note("dataReceived"); }
    bool uploadAccepted(Peer*) override {
        note("uploadAccepted");
        return takesSlot;
    }
    bool queued(Peer*) override { return takesQueued; }
    bool partAvailable(Peer*, uint32_t crumb) override {
        note("partAvailable " + std::to_string(crumb));
        // True means this source took the crumb, so the download asks no further source.
        return true;
    }
    bool acceptBlock(Peer*, uint32_t, uint32_t) override { return acceptsBlocks; }
    void rangeReset(uint32_t start, uint32_t end) override {
        note("rangeReset " + std::to_string(start) + "-" + std::to_string(end));
    }
    double partnerScore() override { return score; }
    void askPartner() override { note("askPartner"); }
    // Setting alive to false makes the download delete this source on its next tick.
    bool tick(int) override { return alive; }

    void note(const std::string& what) {
        if (log) log->push_back(what);
    }

    UserMeta user;
    Log* log;
    int status = 0;
    std::string matchText;
    bool connects = false, sendsHashSet = false, takesSlot = false, takesQueued = false, alive = true;
    bool acceptsBlocks = true;
    double score = -1.0;
    int ownConnectionOffers = 0;
};

class TestDownload : public Download {
public:
    explicit TestDownload(DLPool* pool = nullptr) : Download(pool) {}
    // The sources outlive this part of the object: they stop logging here.
    ~TestDownload() override {
        // sourceLog is destroyed before the base class part, so a source deleted after this point
        // would otherwise note "deleted" in a dead vector.
        for (int i = 0; i < getSources()->count(); i++) source(i)->log = nullptr;
    }

    MemoryPartial* memory() { return static_cast<MemoryPartial*>(getPartialFile()); }
    // The cast holds because both source factories below make nothing but RecordingSource.
    RecordingSource* source(int i) { return static_cast<RecordingSource*>(getSources()->get(i)); }

    bool partialCreateOk = true, partialLoadOk = true;
    Log events;
    Log sourceLog;
    std::vector<std::string> otherTexts;
    std::vector<bool> singleFileLayouts;

protected:
    PartialFile* newPartialFile(bool singleFile) override {
        singleFileLayouts.push_back(singleFile);
        MemoryPartial* p = new MemoryPartial(this);
        // The flags are copied when the partial file is made, so changing them on the download
        // later has no effect on it.
        p->createOk = partialCreateOk;
        p->loadOk = partialLoadOk;
        return p;
    }
    FileSourceInterface* newSource(UserMeta* user, Peer*) override { return new RecordingSource(user, &sourceLog); }
    FileSourceInterface* newOtherSource(const char* text) override {
        otherTexts.push_back(text);
        if (std::string(text).rfind("http://", 0) != 0) return nullptr;
        RecordingSource* s = new RecordingSource(nullptr, &sourceLog);
        s->matchText = text;
        return s;
    }
    // No hashing follows; the test plays the hash thread by calling hashingDone() or
    // hashingFailed() itself.
    void queueForHashing() override { events.push_back("queueForHashing"); }
    void pauseUploads(int paused) override { events.push_back("pauseUploads " + std::to_string(paused)); }
    void startCompletion() override {
        events.push_back("startCompletion");
        Download::startCompletion();
    }
};

// Collects the messages posted to the core's queue while it lives.
class PostedMessages : public MessageHandler {
public:
    // The types must be distinct: a repeated one would save this object as its own predecessor and
    // leave it installed after destruction.
    explicit PostedMessages(std::vector<int> types) : watched(types) {
        for (int t : watched) {
            previous.push_back(g_messageQ.getHandler(t));
            g_messageQ.setHandler(this, t);
        }
        // Messages left over from earlier work land here and are discarded, so seen starts with
        // the test's own.
        drain();
        seen.clear();
    }
    ~PostedMessages() {
        // Drains before the old handlers return, so they don't receive this test's leftover
        // messages.
        drain();
        for (size_t i = 0; i < watched.size(); i++) g_messageQ.setHandler(previous[i], watched[i]);
    }
    void handle(Message* m) override { seen.push_back({m->type, m->data}); }
    // Handles what is queued; returns the types seen so far.
    std::vector<int> types() {
        drain();
        std::vector<int> out;
        for (auto& s : seen) out.push_back(s.first);
        return out;
    }
    void drain() {
        while (g_messageQ.pending() > 0) g_messageQ.run(0);
    }

    std::vector<std::pair<int, void*>> seen;

private:
    std::vector<int> watched;
    std::vector<MessageHandler*> previous;
};

// The status once the completion thread has moved on from "Completing".
inline int settledStatus(Download* d) {
    // Gives up after about 30 seconds and returns whatever the status is then, so a stuck
    // completion fails the test instead of hanging it.
    for (int i = 0; i < 3000 && d->isCompleting(); i++) zq_sleep_ms(10);
    return d->getStatus();
}

// The caller owns the record. Records that need different hashes need different hashByte values.
inline FileMeta* fileRecord(const char* name, uint32_t size, unsigned char hashByte = 7) {
    FileMeta* record = new FileMeta();
    record->setName(name);
    record->setSize(size);
    UniqueID hash;
    hash.data[0] = hashByte;
    record->setFileHash(hash);
    return record;
}

}  // namespace dltest

#pragma once
#include <cstdint>
#include <vector>

#include "common/digest/UniqueID.h"
#include "download/partial/PartialFile.h"

// The partial file of the default layout: a directory of its own in the temp
// directory, named after the file, holding one file per part ("<n>.<k>.part",
// created when first written) and the record "<n>.part.met". Part files whose
// modification time is unchanged since the last save are trusted at the next
// start; at the end the parts are joined into part 1's file, and when the
// joined file's hash is wrong they are cut back so that only the bad parts are
// fetched again.
class CompPartialFile : public PartialFile {
public:
    // Directory names tried for a new download before it fails.
    static constexpr int MAX_DIRECTORY_TRIES = 1000;
    // The join forces the joined file to the disk after at least this many
    // bytes, and only then deletes the part files appended since: a power cut
    // never finds a part in neither place, and the disk holds at most this
    // much twice.
    static constexpr int64_t JOIN_SYNC_BYTES = 64 * 1024 * 1024;

    explicit CompPartialFile(Download* download, PartialFileContext* context = nullptr);
    ~CompPartialFile() override;

    void createParts() override;
    zq_str metPath() override;
    bool loadFromMet(FileMeta* record, int number) override;
    bool createNew(FileMeta* record) override;
    void cancel() override;
    bool complete() override;
    zq_str dataDirectory() override;
    bool verifyResumed() override;

    // Makes the download's directory in the temp directory: the file's name, else
    // the name, a dot and 1, 2, ...; empty when none could be made.
    zq_str makeDirectory(FileMeta* record);
    const char* getDirectory() const { return directory.c_str(); }

protected:
    std::unique_ptr<LeftoverFiles> leftovers() override;
    void removeFinished() override;

private:
    // Joins the parts into part 1's file, taking up a join begun before (by
    // an earlier end, or before the program stopped); 0, or the errno of what
    // failed, with what was joined kept for the next try.
    int assemble();
    // How many parts part 1's file holds: part 1 and each part after it whose
    // own file the join deleted.
    int joinedParts();
    // Cuts part 1's file back into parts k = count .. 2 (count of the parts it
    // holds); false when a move failed.
    bool cutBack(int count);
    // After a wrong whole-file hash: the parts go back to their files and every
    // part whose hash differs from the record's is fetched again.
    bool resplit(const PartHashes& partHashes);
    bool moveToIncoming();
    zq_str partPath(int k);

    zq_str directory;
};

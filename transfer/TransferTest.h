#pragma once
#include <cstdint>
#include <vector>

#include "core/Test.h"

class DLProgress;
class Download;
class FileSourceInterface;
class UserMeta;

// The transfer side's built-in self test. Its run checks the download lock and
// the retry behaviour of a file source on a download it starts itself (a
// 100-byte "test.file" with a random hash, which stays in the download pool).
// The other tests (crumb choice, block reception, partners, the upload pool) are
// kept for running by hand; run does not call them.
class TransferTest : public Test {
public:
    // A byte range [start, end) picked for a source.
    struct Range {
        int32_t start = 0;
        int32_t end = 0;
    };

    // The address the retry test gives its source. Nothing answers there: every
    // connection attempt to it is expected to fail.
    static constexpr const char* RETRY_ADDRESS = "192.168.0.34";
    static constexpr uint16_t RETRY_PORT = 4662;
    static constexpr int RETRY_ROUNDS = 6;
    static constexpr int GONE_TICK_MS = 12000000;

    bool run() override;

    // A new download of a file with this name and size and a random hash, made by
    // the download pool; the pool's download with one reference added for the
    // caller, or null when the pool did not take it.
    static Download* makeTestDownload(const char* name, uint32_t size);

    bool testFileSource();
    bool testDLProgress();
    bool testTransfer();
    bool testPartners();
    bool uploadPoolTest();

    // Two ranges share at least one byte.
    static bool overlaps(const Range& a, const Range& b);
    // The preferred crumb order of the table is exactly the given one.
    static bool orderIs(DLProgress& progress, const std::vector<uint32_t>& expected);

protected:
    // The source the file-source test drives: a peer source of the user for the
    // download, on the download's own context.
    virtual FileSourceInterface* newSource(UserMeta* user, Download* download);

private:
    bool exerciseCrumbChoice(uint32_t size);
    bool feedSharedFile(int index);
};

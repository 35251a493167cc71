// Resumes a partial file from an arbitrary ".part.met" record, in the layout its
// first byte names, inside a private temp directory: the gaps built from the
// record lie inside the file, are non-empty and neither overlap nor touch, the
// received count is at most the size, the data file name and the directory stay
// inside the temp directory, blocks written into it keep the gaps sound, and the
// record written back resumes to the same gaps.
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "common/records/FileMeta.h"
#include "download/partial/CompPartialFile.h"
#include "download/DLPool.h"
#include "download/partial/PartialFile.h"
#include "download/partial/PartialFileContext.h"
#include "fuzz/record_fuzz_support.h"
#include "zqmin/fs/zq_fs.h"

namespace {

// A context with directories and nothing else around the partial file.
class FuzzContext : public PartialFileContext {
public:
    explicit FuzzContext(const std::string& dir) : temp(dir) {}
    zq_str tempDirectory() override { return zq_str(temp.c_str()); }
    zq_str incomingDirectory() override { return zq_str(temp.c_str()); }
    bool keepCorrupted() override { return false; }
    void addShared(FileMeta* record) override { delete record; }
    void removeShared(const UniqueID&) override {}
    bool setSharedPath(const UniqueID&, const char*, uint32_t) override { return false; }
    void announceCrumb(const UniqueID&, uint32_t) override {}
    void publish() override {}
    bool isPaused() override { return false; }
    void progressInit(PartialFile*) override {}
    void gotCrumb(uint32_t) override {}
    void resetCrumb(uint32_t) override {}

    std::string temp;
};

std::string g_fuzzDir;

void removeFuzzDir() {
    std::error_code ignored;
    if (!g_fuzzDir.empty()) std::filesystem::remove_all(g_fuzzDir, ignored);
}

const std::string& tempDir() {
    static std::string dir = [] {
        char pattern[] = "/dev/shm/tw-fuzz-pf-XXXXXX";
        const char* made = mkdtemp(pattern);
        if (!made) abort();
        std::string path = made;
        g_fuzzDir = path;
        std::atexit(removeFuzzDir);
        zq_mkdir((path + "/sub").c_str());
        // A data file for records that name "1.part".
        if (zq_unix_file_class* f = zq_open_file((path + "/1.part").c_str(), ZQ_WRITE)) delete f;
        return path;
    }();
    return dir;
}

bool wellFormed(std::vector<Gap> gaps, uint32_t size) {
    std::sort(gaps.begin(), gaps.end(), [](const Gap& a, const Gap& b) { return a.start < b.start; });
    for (size_t i = 0; i < gaps.size(); i++) {
        if (gaps[i].start >= gaps[i].end || gaps[i].end > size) return false;
        if (i > 0 && gaps[i - 1].end >= gaps[i].start) return false;
    }
    return true;
}

PartialFile* resume(FuzzContext& context, int version, FileMeta& record, const std::string& metPath) {
    record.setPath(metPath.c_str());
    PartialFile* file = version == PartialFile::DIRECTORY_VERSION ? new CompPartialFile(nullptr, &context)
                                                                   : new PartialFile(nullptr, &context);
    file->addRef();
    if (!file->loadFromMet(&record, version == PartialFile::DIRECTORY_VERSION ? 1 : 0)) {
        file->release();
        return nullptr;
    }
    return file;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > k_fuzzMaxInput) return 0;
    FuzzContext context(tempDir());

    FuzzReader in(data, size);
    FileMeta record;
    int version = DLPool::readRecord(in.get(), record);
    if (version != PartialFile::SINGLE_FILE_VERSION && version != PartialFile::DIRECTORY_VERSION) return 0;
    std::string met = version == PartialFile::DIRECTORY_VERSION ? context.temp + "/sub/1.part.met"
                                                                : context.temp + "/1.part.met";
    PartialFile* file = resume(context, version, record, met);
    if (!file) return 0;

    uint32_t fileSize = file->getSize();
    fuzzCheck(fileSize > 0);
    std::vector<Gap> gaps = file->gaps();
    fuzzCheck(wellFormed(gaps, fileSize));
    fuzzCheck(file->getTransferred() <= fileSize);
    fuzzCheck(std::strchr(file->dataFileName(), '/') == nullptr);
    zq_str where = file->dataDirectory();
    fuzzCheck(std::strncmp(where.c_str(), context.temp.c_str(), context.temp.size()) == 0);
    fuzzCheck(std::strstr(where.c_str(), "/../") == nullptr);

    // A record whose data file is gone resumes only when nothing was missing:
    // the end may have moved the file away. The load's check finds it lost
    // before any block can come, so none is fed to it here.
    zq_file_status status;
    std::string dataPath = std::string(where.c_str()) + "/" + file->dataFileName();
    if (!zq_get_file_status(dataPath.c_str(), status)) {
        fuzzCheck(gaps.empty());
        file->release();
        return 0;
    }

    // The rest of the input is blocks, 6 bytes each (u32 start, u16 length): each
    // is written only where bytes are missing, and the gaps stay sound.
    std::vector<unsigned char> zeros(1 << 16, 0);
    for (int blocks = 0; blocks < 16 && in.get()->size() - in.position() >= 6; blocks++) {
        uint32_t start = in.get()->read_32() % fileSize;
        uint32_t length = uint32_t(in.get()->read_16()) + 1;
        uint32_t end = length > fileSize - start ? fileSize : start + length;
        zq_ram_file_class block(zeros.data(), int(end - start), 0);
        file->writeBlock(&block, start, end);
        fuzzCheck(wellFormed(file->gaps(), fileSize));
        for (const Gap& reset : file->takeResetRanges()) fuzzCheck(reset.start < reset.end && reset.end <= fileSize);
    }
    gaps = file->gaps();
    std::sort(gaps.begin(), gaps.end(), [](const Gap& a, const Gap& b) { return a.start < b.start; });

    // The record written back resumes to the same gaps.
    file->saveMet(nullptr);
    zq_str saved = file->metPath();
    file->closeData();
    file->release();
    zq_unix_file_class* back = zq_open_file(saved.c_str(), ZQ_READ);
    fuzzCheck(back != nullptr);
    FileMeta again;
    int againVersion = DLPool::readRecord(back, again);
    delete back;
    fuzzCheck(againVersion == version);
    PartialFile* resumed = resume(context, version, again, met);
    fuzzCheck(resumed != nullptr);
    std::vector<Gap> resumedGaps = resumed->gaps();
    std::sort(resumedGaps.begin(), resumedGaps.end(), [](const Gap& a, const Gap& b) { return a.start < b.start; });
    fuzzCheck(resumedGaps == gaps);
    resumed->closeData();
    resumed->release();
    zq_unlink(saved.c_str());
    return 0;
}

// ICLT_SENDING_PART bodies as a downloading download receives them: the block's
// bounds come from the peer and must never reach past the packet's bytes.
#include <cstddef>
#include <cstdint>
#include <string>

#include "common/records/FileMeta.h"
#include "download/Download.h"
#include "download/PartialFile.h"
#include "zqmin/file/zq_file.h"

namespace {

// Keeps the file in memory; checks that every block it is given is there whole.
class MemoryPartial : public PartialFile {
public:
    explicit MemoryPartial(Download* d) : PartialFile(d, nullptr) {}
    bool createNew(FileMeta* record) override {
        size = record->getSize();
        fileRecord.setName(record->getName());
        fileRecord.setSize(size);
        addGap(0, size);
        download->getProgress().init(this, size);
        return true;
    }
    bool writeBlock(zq_file* stream, uint32_t start, uint32_t end) override {
        if (state != PFS_DOWNLOADING || start >= end || end > size) return true;
        std::string bytes(end - start, '\0');
        if (stream->read(&bytes[0], int(end - start)) != int(end - start)) __builtin_trap();
        fill(start, end);
        return !isEmpty();
    }
    void saveMet(Download*) override {}
};

class FuzzDownload : public Download {
protected:
    PartialFile* newPartialFile(bool) override { return new MemoryPartial(this); }
    void pauseUploads(int) override {}
    void startCompletion() override {}
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    FuzzDownload download;
    FileMeta record;
    record.setName("f");
    record.setSize(uint32_t(data[0]) * 4099 + data[1] + 1);
    if (!download.create(&record)) return 0;
    download.setDownloadingState();
    // The rest is a series of packets, each led by its length byte.
    size_t at = 2;
    while (at < size) {
        size_t length = data[at++];
        if (length > size - at) length = size - at;
        zq_ram_file_class packet(const_cast<uint8_t*>(data + at), int(length), 0);
        download.gotData(&packet, nullptr);
        at += length;
    }
    return 0;
}

// ICLT_SENDING_PART bodies as a downloading download receives them: the block's
// bounds come from the peer and must never reach past the packet's bytes, and
// the sources hear of every block (and of every range a failed check reopens).
#include <cstddef>
#include <cstdint>
#include <string>

#include "common/records/FileMeta.h"
#include "common/records/UserMeta.h"
#include "download/Download.h"
#include "download/sources/FileSource.h"
#include "download/partial/PartialFile.h"
#include "download/peer/Peer.h"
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
    bool writeBlock(zq_file* stream, uint32_t start, uint32_t end, UserMeta*) override {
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
    if (size < 8) return 0;
    // The source's connection outlives the download and its sources.
    Peer peer(0x0100007F, 4662, true);
    FuzzDownload download;
    FileMeta record;
    record.setName("f");
    uint32_t fileSize = uint32_t(data[0]) * 4099 + data[1] + 1;
    record.setSize(fileSize);
    if (!download.create(&record)) return 0;
    download.setDownloadingState();
    // A source on the connection that asked for three ranges of the file; the
    // blocks come from that connection or from one nobody asked.
    UserMeta user;
    user.clientId = 0x0100007F;
    user.port = 4662;
    FileSource* source = new FileSource(&user, &download, &peer);
    for (int i = 0; i < 3; i++) {
        uint32_t start = (uint32_t(data[2 + 2 * i]) * 131) % fileSize;
        uint32_t length = uint32_t(data[3 + 2 * i]) * 17 + 1;
        source->setRequest(i, start, start + length < fileSize ? start + length : fileSize);
    }
    download.getSources()->append(source);
    // The rest is a series of packets, each led by its length byte; an odd
    // length byte marks a block from the source's connection.
    size_t at = 8;
    while (at < size) {
        size_t length = data[at++];
        Peer* from = (length & 1) ? &peer : nullptr;
        if (length > size - at) length = size - at;
        zq_ram_file_class packet(const_cast<uint8_t*>(data + at), int(length), 0);
        download.gotData(&packet, from);
        at += length;
    }
    return 0;
}

// The events a controller asks for or gets at login, and its status streams.
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <vector>

#include "common/digest/UniqueID.h"
#include "common/list/LL.h"
#include "common/records/FileMeta.h"
#include "common/records/UserMeta.h"
#include "core/CoreOptions.h"
#include "net/CoreThread.h"
#include "download/DLPool.h"
#include "download/Download.h"
#include "download/partial/PartialFile.h"
#include "net/TCPPacket.h"
#include "transfer/TransferGateway.h"
#include "transfer/TransferOptions.h"
#include "transfer/UploadPool.h"
#include "transfer/UploadQueue.h"
#include "transfer/UploadSlot.h"
#include "ui/remote/AdminSettings.h"
#include "ui/remote/ControllerOpcodes.h"
#include "ui/remote/ControllerWire.h"
#include "ui/remote/GUIController.h"
#include "ui/remote/TarnTCPUI.h"
#include "zqmin/fs/zq_fs.h"

using namespace ControllerOpcodes;
using ControllerWire::finish;
using ControllerWire::newEvent;
using ControllerWire::writeString;

namespace {

const int OPTIONS_VERSION = 10501;

// Saturates where a plain cast would wrap: 70000 comes out as 65535 instead of 4464, and -1 as 0.
uint16_t clamp16(int64_t value) {
    if (value < 0) return 0;
    return value > 0xFFFF ? 0xFFFF : static_cast<uint16_t>(value);
}

// The one-byte counterpart of clamp16: 300 becomes 255, where a cast alone would give 44.
uint8_t clamp8(int64_t value) {
    if (value < 0) return 0;
    return value > 0xFF ? 0xFF : static_cast<uint8_t>(value);
}

// The line speed in whole KB/s; a negative or non-finite value is 0.
uint32_t lineSpeedField(double kbPerSecond) {
    if (!std::isfinite(kbPerSecond) || kbPerSecond <= 0) return 0;
    // Converting a double beyond the target's range is undefined in C++, so large speeds are
    // capped before the cast. In range, the fraction is cut off: 12.9 gives 12.
    if (kbPerSecond >= 4294967295.0) return 0xFFFFFFFFu;
    return static_cast<uint32_t>(kbPerSecond);
}

// The division comes before the narrowing to float, so the float holds a count of megabytes and
// not a far larger count of bytes.
float freeMegabytes(const char* path) { return static_cast<float>(zq_free_disk_space(path) / 1048576); }

}  // namespace

// A null text goes out as an empty string, so the event is sent in either case.
void GUIController::sendText(const char* text) { send(ControllerWire::textEvent(GUI_TEXT_56, text ? text : "")); }

void GUIController::sendServerConnected(const char* name) {
    send(ControllerWire::textEvent(GUI_SERVER_CONNECTED, name ? name : ""));
}

// The fields carry no tags, so their order and widths are the format: a field added, dropped or
// resized here shifts what follows it. The strings vary in length, so what comes after them has no
// fixed offset either.
void GUIController::sendOptions() {
    TCPPacket* packet = newEvent(GUI_OPTIONS);
    zq_file* out = packet->getStream();
    out->write_16(OPTIONS_VERSION);
    out->write_float(static_cast<float>(g_coreOptions.getDownloadLimit()));
    out->write_float(static_cast<float>(g_coreOptions.getUploadLimit()));
    out->write_16(clamp16(g_transferOptions.getPort()));
    out->write_16(clamp16(g_coreOptions.getMaxConnections()));
    writeString(out, g_coreOptions.getUserName());
    writeString(out, g_transferOptions.getTempDir().c_str());
    writeString(out, g_transferOptions.getIncomingDir().c_str());
    // Three bytes that are constantly zero; they hold the place of the fields behind them and must
    // stay.
    for (int i = 0; i < 3; ++i) out->write_8(0);
    out->write_8(clamp8(g_transferOptions.getPmAllow()));
    out->write_8(clamp8(g_transferOptions.getSaveCor()));
    out->write_8(clamp8(g_transferOptions.getVerifyCancel()));
    out->write_16(clamp16(g_adminSettings.getDoorPort()));
    // The connection limit goes out a second time in full width, because the 16-bit field above
    // saturates: a limit of 70000 reads 65535 there and 70000 here.
    out->write_32(static_cast<uint32_t>(g_coreOptions.getMaxConnections()));
    out->write_32(buildDateValue(BUILD_DATE));
    out->write_32(lineSpeedField(g_coreOptions.lineSpeed));
    out->write_32(static_cast<uint32_t>(getpid()));
    finish(packet);
    send(packet);
}

// Sends the whole starting picture as separate events: the options, then one event per download,
// then one per upload slot. Without a ui the downloads are left out, but the options and slots
// still go.
void GUIController::sendWelcome() {
    sendOptions();
    // The list's lock, then each download's own (the order the pool keeps).
    if (LLsafe* downloads = ui ? ui->getDownloadList() : nullptr) {
        LLsafe::Guard list(downloads);
        // The guard stays held through the whole loop, sends included, so the list cannot change
        // between two downloads. Whatever sendDownload calls therefore runs under the list's lock.
        for (LLNode* n = nullptr; void* d = list.next(n);) sendDownload(static_cast<Download*>(d));
    }
    // The node starts as null, which makes nextElement begin at the head; a null element ends the
    // walk.
    LL* slots = g_uploadPool.getSlotList();
    for (LLNode* n = nullptr; void* s = LL::nextElement(slots, n);) sendUploadSlot(static_cast<UploadSlot*>(s));
}

// The record is read as one under the download's lock: the hash and completion
// threads change the download under it. Its change events come after the lock
// is given back.
void GUIController::sendDownload(Download* download) {
    if (!download) return;
    // The copy belongs to this call and is freed on return, so the fields written from it below,
    // the path included, come from the same moment.
    std::unique_ptr<FileMeta> record = download->copyRecord();
    TCPPacket* packet = newEvent(GUI_DOWNLOAD);
    zq_file* out = packet->getStream();
    record->toNetwork(out);
    // The priority is asked of the download itself and not of the copied record. It is forced into
    // 0 to 3 before the cast, since -1 would otherwise go out as 255.
    int priority = download->getPriority();
    out->write_8(static_cast<uint8_t>(priority < 0 ? 0 : priority > 3 ? 3 : priority));
    const char* path = record->getPath();
    writeString(out, path ? path : "");
    // The same id table serves sendPartMap and sendStatus, which is what ties their events to the
    // download announced here. Without a ui the id is 0.
    out->write_32(ui ? ui->getIds().idOf(download) : 0);
    finish(packet);
    send(packet);
}

// Describes one slot: its id, file name, user and file hash, in that order. The getters fill local
// objects, which are then written out. A null slot sends nothing.
void GUIController::sendUploadSlot(UploadSlot* slot) {
    if (!slot) return;
    TCPPacket* packet = newEvent(GUI_UPLOAD_SLOT);
    zq_file* out = packet->getStream();
    out->write_32(ui ? ui->getIds().idOf(slot) : 0);
    zq_str name;
    writeString(out, slot->getFileName(name));
    UserMeta user;
    slot->getUser(user);
    user.toNetwork(out);
    // Zero (16 zero bytes) when the slot has no file: the getter leaves it unchanged.
    UniqueID hash;
    slot->getFileHash(hash);
    hash.write(out);
    finish(packet);
    send(packet);
}

void GUIController::sendSharedFiles() {
    TCPPacket* packet = newEvent(GUI_SHARED_FILES);
    // The list writes straight into the packet, so a failure can leave part of it there. That
    // packet is dropped as a whole and a new one started, as the partial bytes cannot be told from
    // good ones.
    if (!g_transferGateway.getSharedFiles()->toNetwork(packet->getStream())) {
        // A list that could not be written whole is sent empty.
        delete packet;
        packet = newEvent(GUI_SHARED_FILES);
        packet->getStream()->write_32(0);
    }
    finish(packet);
    send(packet);
}

void GUIController::sendSharedDirs() {
    LL paths;
    // The list is filled with strings that this method must delete; they are freed one by one in
    // the loop below.
    g_transferGateway.listShareDirs(&paths);
    TCPPacket* packet = newEvent(GUI_SHARED_DIRS);
    zq_file* out = packet->getStream();
    uint16_t count = clamp16(paths.count());
    out->write_16(count);
    uint16_t written = 0;
    for (LLNode* n = nullptr; void* p = LL::nextElement(&paths, n);) {
        zq_str* path = static_cast<zq_str*>(p);
        // The delete stands outside this condition, so a path that is not written is freed as
        // well. A path without text is written as an empty string, which keeps its place in the
        // count.
        if (written++ < count) writeString(out, path->c_str() ? path->c_str() : "");
        delete path;
    }
    // The nodes still point at the strings just deleted, so they are dropped before anything else
    // can use the list.
    paths.clear();
    finish(packet);
    send(packet);
}

// Joins neighbouring crumbs of equal weight into runs of start, end and weight, and returns how
// many were written. Weights 2, 2, 0 give two runs: 0 to 2 * CRUMB_SIZE with weight 2, then from
// there to fileSize with weight 0. An empty map writes nothing and returns 0.
uint32_t GUIController::writePartMapRuns(zq_file* out, const std::vector<int>& weights, uint32_t fileSize) {
    if (weights.empty()) return 0;
    uint32_t runs = 0;
    uint32_t start = 0;
    int previous = weights[0];
    for (size_t i = 1; i < weights.size(); ++i) {
        if (weights[i] == previous) continue;
        // Crumb i is the first with a different weight, so its offset is both the end of the old
        // run and the start of the next; the runs leave no gap.
        uint32_t end = static_cast<uint32_t>(i) * DLProgress::CRUMB_SIZE;
        out->write_32(start);
        out->write_32(end);
        out->write_16(static_cast<uint16_t>(previous));
        ++runs;
        start = end;
        previous = weights[i];
    }
    // The loop writes a run only when the weight changes, so the last one is still open here. It
    // ends at the file size and not at a crumb border, as the last crumb may be shorter. A map of
    // one single weight produces just this run.
    out->write_32(start);
    out->write_32(fileSize);
    out->write_16(static_cast<uint16_t>(previous));
    return runs + 1;
}

void GUIController::sendPartMap(Download* download) {
    if (!download) return;
    TCPPacket* packet = newEvent(GUI_PART_MAP);
    zq_file* out = packet->getStream();
    out->write_32(ui ? ui->getIds().idOf(download) : 0);
    DLProgress& progress = download->getProgress();
    // The weights are copied first, so that the runs are worked out from a fixed array and not
    // from progress values read again midway.
    std::vector<int> weights(progress.getCrumbCount());
    for (uint32_t i = 0; i < weights.size(); ++i) weights[i] = progress.getWeight(i);
    // The count is filled in once the runs are written.
    int64_t countAt = out->tell();
    // A placeholder of the same width as the final count; writing it now keeps the runs from being
    // overwritten later.
    out->write_16(0);
    uint32_t runs = writePartMapRuns(out, weights, download->getSize());
    int64_t end = out->tell();
    out->seek(countAt);
    out->write_16(clamp16(runs));
    // After the count is filled in, the position stands at the first run; it goes back behind the
    // last one before the packet is finished.
    out->seek(end);
    finish(packet);
    send(packet);
}

void GUIController::sendStats() {
    TCPPacket* packet = newEvent(GUI_STATS);
    zq_file* out = packet->getStream();
    out->write_float(freeMegabytes(g_transferOptions.getTempDir().c_str()));
    out->write_float(freeMegabytes(g_transferOptions.getIncomingDir().c_str()));
    // This field is constantly zero; the values after it depend on its four bytes being there.
    out->write_32(0);
    out->write_32(g_coreOptions.getOwnId());
    out->write_16(clamp16(g_coreThread.getConnectionCount()));
    UploadQueue* queue = g_uploadPool.getQueue();
    // Without an upload queue the waiting count is reported as 0.
    out->write_16(clamp16(queue ? queue->getWaitingCount() : 0));
    finish(packet);
    send(packet);
}

// Sends up to two independent events, uploads first, each only when its stream flag is set. The
// download part also needs a ui, since the list comes from there.
void GUIController::sendStatus() {
    if (uploadStream) {
        LL* slots = g_uploadPool.getSlotList();
        TCPPacket* packet = newEvent(GUI_UPLOAD_STATUS);
        zq_file* out = packet->getStream();
        uint16_t count = clamp16(slots->count());
        out->write_16(count);
        uint16_t written = 0;
        for (LLNode* n = nullptr; void* s = LL::nextElement(slots, n);) {
            // The count is already in the packet, so the loop stops at that number even if the
            // list holds more; the entries then match what was announced.
            if (written++ >= count) break;
            UploadSlot* slot = static_cast<UploadSlot*>(s);
            out->write_32(ui ? ui->getIds().idOf(slot) : 0);
            out->write_float(static_cast<float>(slot->getSpeed()));
        }
        finish(packet);
        send(packet);
    }
    LLsafe* downloads = downloadStream && ui ? ui->getDownloadList() : nullptr;
    if (!downloads) return;
    TCPPacket* packet = newEvent(GUI_DOWNLOAD_STATUS);
    zq_file* out = packet->getStream();
    {
        // Count and entries are taken under one hold of the list's lock, so they agree. The block
        // ends before finish and send, which run with the lock given back.
        LLsafe::Guard list(downloads);
        uint16_t count = clamp16(list.count());
        out->write_16(count);
        uint16_t written = 0;
        for (LLNode* n = nullptr; void* d = list.next(n);) {
            if (written++ >= count) break;
            Download* download = static_cast<Download*>(d);
            out->write_32(ui->getIds().idOf(download));
            out->write_8(clamp8(download->getStatus()));
            out->write_float(static_cast<float>(download->getRate()));
            PartialFile* partial = download->getPartialFile();
            // What the file holds, which never exceeds its size.
            out->write_32(static_cast<uint32_t>(partial ? partial->heldBytes() : 0));
            // The fraction becomes a percentage cut to a whole number and capped to one byte: 0.5
            // is sent as 50, while 3.0 would be 300 and is sent as 255.
            double availability = download->getAvailability() * 100;
            out->write_8(clamp8(static_cast<int64_t>(availability)));
            LL* sources = download->getSources();
            // No source list counts as 0 sources, and more than 255 are shown as 255.
            out->write_8(clamp8(sources ? sources->count() : 0));
        }
    }
    finish(packet);
    send(packet);
}

/*
 * Keeps the transfer settings in memory between load, which fills them from g_coreOptions, and
 * save, which writes them back there. A mutex covers the two directory strings, which are handed
 * out as copies, while the port is atomic. A new directory is accepted only after a write test,
 * and a new port reopens the peer door. load must run first, since the constructor leaves the
 * directories and file paths empty.
 */
#include "transfer/TransferOptions.h"

#include <climits>

#include "common/strings/XMLStringTable.h"
#include "core/CoreOptions.h"
#include "core/NetworkGateway.h"
#include "common/output/UIGateway.h"
#include "download/DLPool.h"
#include "transfer/TransferGateway.h"
#include "zqmin/fs/zq_fs.h"

namespace {
// "Can't change temporary directory with pending downloads."
constexpr int TEXT_TEMP_PENDING = 29;
}  // namespace

TransferOptions::TransferOptions()
    : port(DEFAULT_PORT), pmAllow(0), frAllow(0), saveCor(1), verifyCancel(1), reserve(DEFAULT_RESERVE) {}

TransferOptions::~TransferOptions() {}

uint64_t TransferOptions::reserveFromKiB(int32_t kib) {
    // Computed in 64 bits: a reserve of 2 GiB or more must not wrap into a
    // negative product that would read as an almost endless reserve.
    if (kib <= 0) return 0;
    // For example, 2097152 KiB gives 2147483648 bytes, one more than a signed 32-bit product could
    // hold.
    return static_cast<uint64_t>(kib) * 1024;
}

// The division drops a partial KiB, so 1536 bytes are stored as 1 and load back as 1024. The cap
// is tested in 64 bits, before the cast could cut the value.
int32_t TransferOptions::reserveToKiB(uint64_t bytes) {
    uint64_t kib = bytes / 1024;
    return kib > static_cast<uint64_t>(INT_MAX) ? INT_MAX : static_cast<int32_t>(kib);
}

// An empty stored value counts as missing: with base directory /x and subdirectory temp the result
// is then /x/temp.
zq_str TransferOptions::directoryOption(const char* key, const char* subdirectory) {
    const char* value = g_coreOptions.getStringOption(key);
    zq_str directory;
    if (value && *value) directory = value;
    else directory.format("%s%c%s", g_coreOptions.getBaseDir(), '/', subdirectory);
    return directory;
}

void TransferOptions::load() {
    int number = 0;
    // The variable number is reused for each key and read only when the lookup returned true, so a
    // missing key gets its default and not the previous key's value.
    port = g_coreOptions.getIntOption("doorPort", number) ? number : DEFAULT_PORT;
    g_coreOptions.setOwnPort(static_cast<uint16_t>(port));
    {
        zq_mutex_guard guard(lock);
        incomingDir = directoryOption("incoming", "incoming");
        tempDir = directoryOption("temp", "temp");
    }
    saveCor = g_coreOptions.getIntOption("saveCor", number) ? number : 1;
    verifyCancel = g_coreOptions.getIntOption("verifyCancel", number) ? number : 1;
    pmAllow = g_coreOptions.getIntOption("pmAllow", number) ? number : 0;
    frAllow = g_coreOptions.getIntOption("frAllow", number) ? number : 0;
    reserve = g_coreOptions.getIntOption("resHD", number) ? reserveFromKiB(number) : DEFAULT_RESERVE;

    const char* base = g_coreOptions.getBaseDir();
    knownPath.format("%s%c%s", base, '/', "known.met");
    sharePath.format("%s%c%s", base, '/', "share.dat");
    friendPath.format("%s%c%s", base, '/', "friend.met");
    queuePath.format("%s%cuploadq.dat", base, '/');

    zq_mutex_guard guard(lock);
    zq_make_path(incomingDir.c_str());
    zq_make_path(tempDir.c_str());
}

void TransferOptions::save() {
    g_coreOptions.setIntOption("doorPort", port);
    {
        zq_mutex_guard guard(lock);
        g_coreOptions.setStringOption("incoming", incomingDir.c_str());
        g_coreOptions.setStringOption("temp", tempDir.c_str());
    }
    g_coreOptions.setIntOption("saveCor", saveCor);
    g_coreOptions.setIntOption("verifyCancel", verifyCancel);
    g_coreOptions.setIntOption("pmAllow", pmAllow);
    g_coreOptions.setIntOption("frAllow", frAllow);
    g_coreOptions.setIntOption("resHD", reserveToKiB(reserve));
}

zq_str TransferOptions::getTempDir() {
    zq_mutex_guard guard(lock);
    return tempDir;
}

zq_str TransferOptions::getIncomingDir() {
    zq_mutex_guard guard(lock);
    return incomingDir;
}

bool TransferOptions::usableDirectory(const char* path) {
    int cause = zq_make_writable_directory(path);
    if (cause == 0) return true;
    if (g_uiGateway) g_uiGateway->printLine("Can't write to %s: %s.", path, zq_error_text(cause).c_str());
    return false;
}

bool TransferOptions::setIncomingDir(const char* path) {
    // The disk test runs before the lock is taken, so threads reading the directories do not wait
    // on it.
    if (!path || !usableDirectory(path)) return false;
    zq_mutex_guard guard(lock);
    incomingDir = path;
    return true;
}

bool TransferOptions::setTempDir(const char* path) {
    if (!path) return false;
    {
        // This guard ends with its block, so the lock is not held while the pool is asked and the
        // disk is tried, and the guard further down does not take it twice.
        zq_mutex_guard guard(lock);
        if (zq_strcmp(tempDir.c_str(), path) == 0) return false;
    }
    if (g_dlPool.getDownloadList()->count() > 0) {
        if (g_uiGateway) g_uiGateway->printLine("%s", g_xmlStringTable.get(TEXT_TEMP_PENDING));
        return false;
    }
    if (!usableDirectory(path)) return false;
    zq_mutex_guard guard(lock);
    tempDir = path;
    return true;
}

void TransferOptions::setPort(int newPort) {
    if (newPort == port) return;
    port = newPort;
    // The announced port is set before the door opens, because TransferUI::doorFailed reads it
    // from g_coreOptions and would otherwise name the old port.
    g_coreOptions.setOwnPort(static_cast<uint16_t>(port));
    g_transferGateway.closeDoor();
    g_transferGateway.openDoor(g_coreOptions.getProxy(), TransferGateway::LOAD_LISTEN_TIMEOUT);
    if (g_networkGateway) g_networkGateway->portChanged();
}

#include "ui/remote/GUIController.h"

#include <cstdio>
#include <cstring>

#include "common/digest/UniqueID.h"
#include "common/records/FileMeta.h"
#include "common/strings/XMLStringTable.h"
#include "core/MessageQ.h"
#include "core/Servant.h"
#include "common/output/UIGateway.h"
#include "download/DLPool.h"
#include "download/Download.h"
#include "net/ByteBudget.h"
#include "net/IPUtil.h"
#include "server/Search.h"
#include "transfer/TransferGateway.h"
#include "ui/remote/AdminSettings.h"
#include "ui/remote/ControllerOpcodes.h"
#include "ui/remote/ControllerWire.h"
#include "ui/remote/TarnTCPUI.h"
#include "ui/remote/UIStatusTask.h"
#include "zqmin/net/zq_socket.h"
#include "zqmin/threads/linux/zq_threads.h"

using namespace ControllerOpcodes;
using ControllerWire::readHash;
using ControllerWire::readString;
using ControllerWire::readU16;
using ControllerWire::readU8;

GUIController::GUIController(zq_socket* socket, TarnTCPUI* owner)
    : TCPConnection(socket, MARKER), statusTask(new UIStatusTask()), uploadStream(0), downloadStream(0), ui(owner),
      search(new Search()), acceptedAt(zq_now_ms()) {
    statusTask->setInterval(STATUS_INTERVAL);
    if (ui) ui->getLoginGate().arrived(this, ui->getLoginThrottle().isTrusted(peerAddress()));
    // One reference is the controller's, the other keeps the search alive while
    // the first is handed around.
    search->addRef();
    search->addRef();
}

GUIController::~GUIController() {
    if (ui) {
        ui->getLoginGate().left(this);
        ui->detach(this);
    }
    UIStatusTask::dispose(statusTask);
    // A search still held by a queued message lives on until it is handled.
    search->release();
    search->release();
}

void GUIController::clock(int elapsed) {
    TCPConnection::clock(elapsed);
    // The pool clocks every connection at least every CLOCK_SWEEP_MS, busy or not.
    if (!firstPacketSeen && zq_now_ms() - acceptedAt > LOGIN_TIME_LIMIT_MS) closeNow();
}

bool GUIController::process() {
    bool waiting = !firstPacketSeen;
    int64_t download = ByteBudget::download;
    int64_t upload = ByteBudget::upload;
    // Before login nobody is known: only a login's worth is read.
    ByteBudget::download = waiting ? int64_t{MAX_LOGIN_PACKET_BYTES} : UNTHROTTLED;
    ByteBudget::upload = UNTHROTTLED;
    bool progress = false;
    try {
        progress = TCPConnection::doTask();
    } catch (...) {
        ByteBudget::download = download;
        ByteBudget::upload = upload;
        throw;
    }
    ByteBudget::download = download;
    ByteBudget::upload = upload;
    sentInWindow = 0;
    receivedInWindow = 0;
    if (!firstPacketSeen && readPacket.length() > MAX_LOGIN_PACKET_BYTES) closeNow();
    return progress;
}

void GUIController::complain(int kind, const char* key, const char* english) {
    if (!g_uiGateway ||
        (ui && !ui->getLoginGate().mayComplain(static_cast<LoginGate::Complaint>(kind), zq_now_ms())))
        return;
    g_uiGateway->printLine("%s", g_xmlStringTable.text(key, english).c_str());
}

uint32_t GUIController::peerAddress() {
    zq_address* peer = getSocket() ? getSocket()->peer_address() : nullptr;
    uint32_t ip = addressToIP(peer);
    delete peer;
    return ip;
}

void GUIController::logWrongLogin(uint32_t from, int64_t waitMs) {
    if (!g_uiGateway || !ui) return;
    zq_str dotted, source;
    ipToString(from, dotted);
    ui->getLoginThrottle().sourceText(from, source);
    // Strangers can guess at will: their wrong logins are counted once a few are written.
    g_uiGateway->logRepeatable(
        "Controller login from %s refused: wrong name or password; the next login from %s is checked after %d ms",
        dotted.c_str(), source.c_str(), static_cast<int>(waitMs));
}

void GUIController::send(TCPPacket* packet) {
    if (packet) sendPacket(packet);
}

bool GUIController::handleLogin(int opcode, zq_file* packet) {
    // Whatever comes of it, this connection no longer waits to log in.
    if (ui) ui->getLoginGate().left(this);
    if (opcode != GUI_LOGIN) return false;
    // An address that sent a wrong login waits before its next one is checked.
    uint32_t from = peerAddress();
    int64_t now = zq_now_ms();
    if (ui && !ui->getLoginThrottle().mayCheck(from, now)) {
        ui->getLoginThrottle().logDueReports(now);
        return false;
    }
    zq_str name, password;
    bool nameWhole = false, passwordWhole = false;
    if (!readString(packet, name, &nameWhole) || !readString(packet, password, &passwordWhole)) return false;
    // A text cut short at a NUL byte is not the text that was sent, so it never
    // matches, even when what comes before the NUL does.
    bool accepted = nameWhole && passwordWhole &&
                    g_adminSettings.acceptsLogin(name.c_str() ? name.c_str() : "",
                                                 password.c_str() ? password.c_str() : "");
    if (!accepted) {
        if (ui) logWrongLogin(from, ui->getLoginThrottle().failed(from, now));
        complain(LoginGate::BAD_LOGIN, "invalidNamePass", "Invalid name and pass");
        return false;
    }
    if (ui) ui->getLoginThrottle().succeeded(from, now);
    if (!ui || !ui->attach(this)) {
        complain(LoginGate::ANOTHER_CONTROLLER, "anotherControl", "Another Control attempt");
        return false;
    }
    sendWelcome();
    return true;
}

bool GUIController::handlePacket(int opcode, zq_file* packet) {
    switch (opcode) {
    case GUI_QUIT:
        if (g_servant) g_servant->stopRunning();
        return true;
    case GUI_COMMAND: {
        zq_str line;
        if (!readString(packet, line)) return false;
        g_messageQ.post(MSG_COMMAND, new zq_str(line.c_str() ? line.c_str() : ""));
        return true;
    }
    case GUI_SEARCH: return postSearch(MSG_SEARCH, packet);
    case GUI_SEARCH_ALT: return postSearch(MSG_SEARCH_ALT, packet);
    case GUI_EXTEND_SEARCH: return postExtendSearch(MSG_SEARCH_EXTEND);
    case GUI_EXTEND_SEARCH_ALT: return postExtendSearch(MSG_SEARCH_EXTEND_ALT);
    case GUI_MORE_RESULTS:
        g_messageQ.post(MSG_SEARCH_MORE, nullptr);
        return true;
    case GUI_DOWNLOAD_RESULT: return downloadResult(packet);
    case GUI_PAUSE_DOWNLOAD:
    case GUI_RESUME_DOWNLOAD:
    case GUI_CANCEL_DOWNLOAD:
    case GUI_SET_DOWNLOAD_PRIORITY:
    case GUI_GET_PART_MAP: return downloadRequest(opcode, packet);
    case GUI_IGNORED_212:
    case GUI_IGNORED_214: return true;
    case GUI_GET_SHARED_DIRS:
        sendSharedDirs();
        return true;
    case GUI_IGNORED_216: {
        uint16_t count = 0;
        return readU16(packet, count);
    }
    case GUI_DOWNLOAD_STATUS_ON:
    case GUI_DOWNLOAD_STATUS_OFF:
        downloadStream = opcode == GUI_DOWNLOAD_STATUS_ON ? 1 : 0;
        streamsChanged();
        return true;
    case GUI_UPLOAD_STATUS_ON:
    case GUI_UPLOAD_STATUS_OFF:
        uploadStream = opcode == GUI_UPLOAD_STATUS_ON ? 1 : 0;
        streamsChanged();
        return true;
    case GUI_GET_SHARED_FILES:
        sendSharedFiles();
        return true;
    case GUI_GET_OPTIONS:
        sendOptions();
        return true;
    case GUI_DOWNLOAD_FILE: return downloadFile(packet);
    case GUI_GET_STATS:
        sendStats();
        return true;
    case GUI_SET_FILE_PRIORITY: return setFilePriority(packet);
    default: return TCPConnection::processPacket(opcode, packet);
    }
}

// The task stays on the core thread's list once a stream was on; with both
// streams off it has no owner and does nothing, keeping its accumulated time.
// (Taking it off and on again in one pass would leave it off: the core thread
// applies its queued additions before its queued removals.)
void GUIController::streamsChanged() {
    if (uploadStream || downloadStream) {
        statusTask->setOwner(this);
        statusTask->list();
    } else {
        statusTask->setOwner(nullptr);
    }
}

bool GUIController::postSearch(int messageType, zq_file* packet) {
    // The search's own reader checks every count and length against the body.
    // A search that does not read is neither sent nor answered, and leaves the
    // controller's search (which a queued message may still carry) as it was.
    Search read;
    if (!read.read(packet)) return true;
    search->takeFrom(read);
    search->addRef();
    g_messageQ.post(messageType, search);
    return true;
}

bool GUIController::postExtendSearch(int messageType) {
    // Nothing read yet (or the last search did not read): nothing to extend.
    if (search->isEmpty()) return true;
    search->addRef();
    g_messageQ.post(messageType, search);
    return true;
}

bool GUIController::downloadResult(zq_file* packet) {
    UniqueID hash;
    if (!readHash(packet, hash)) return false;
    TarnTCPUI* owner = ui;
    FileMeta* found = owner ? owner->findResult(hash) : nullptr;
    if (found) g_messageQ.post(MSG_DOWNLOAD_START, new FileMeta(*found));
    return true;
}

bool GUIController::downloadRequest(int opcode, zq_file* packet) {
    UniqueID hash;
    uint8_t priority = 0;
    if (!readHash(packet, hash)) return false;
    if (opcode == GUI_SET_DOWNLOAD_PRIORITY && !readU8(packet, priority)) return false;
    Download* download = g_dlPool.findDownload(hash);
    if (!download) return true;
    switch (opcode) {
    case GUI_PAUSE_DOWNLOAD: download->pause(); break;
    case GUI_RESUME_DOWNLOAD: download->resume(); break;
    case GUI_CANCEL_DOWNLOAD: download->cancel(); break;
    case GUI_SET_DOWNLOAD_PRIORITY:
        if (priority <= Download::PRIORITY_HIGHEST) g_dlPool.setPriority(download, priority);
        break;
    case GUI_GET_PART_MAP: sendPartMap(download); break;
    default: break;
    }
    download->release();
    return true;
}

bool GUIController::setFilePriority(zq_file* packet) {
    UniqueID hash;
    uint8_t priority = 0;
    if (!readHash(packet, hash) || !readU8(packet, priority)) return false;
    if (priority <= 2) g_transferGateway.setPriority(hash, priority);
    return true;
}

bool GUIController::downloadFile(zq_file* packet) {
    FileMeta* record = new FileMeta();
    if (record->fromNetwork(packet)) {
        g_messageQ.post(MSG_DOWNLOAD_START, record);
    } else {
        delete record;
    }
    return true;
}

uint32_t GUIController::buildDateValue(const char* text) {
    static const char MONTHS[] = "JanFebMarAprMayJunJulAugSepOctNovDec";
    char month[16] = {0};
    unsigned day = 0, year = 0;
    if (!text || sscanf(text, "%15s %u %u", month, &day, &year) != 3) return 0;
    if (strlen(month) < 3) return 0;
    unsigned m = 0;
    for (unsigned i = 0; i < 12 && m == 0; ++i)
        if (strncmp(MONTHS + 3 * i, month, 3) == 0) m = i + 1;
    // The year must also fit the 16 bits above month and day.
    if (year <= 1999 || year - 2000 > 0xFFFF || m == 0 || day < 1 || day > 31) return 0;
    return ((year - 2000) << 16) | (m << 8) | day;
}

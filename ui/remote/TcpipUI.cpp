/*
 * Relays printed text, search results and transfer events to the attached remote controller, the
 * console, or both. An event goes through withController or a send helper, which holds the
 * controller lock for the call and returns whether a controller was there; for several events that
 * answer decides whether the console is told instead. Attaching and detaching change the
 * controller under the same lock. Upload slots are named to the controller by a number from the id
 * table, so a slot's entry is dropped only after its removal packet is built.
 */
#include "ui/remote/TcpipUI.h"

#include <cstdio>

#include "common/records/FileMeta.h"
#include "download/Download.h"
#include "net/TCPPacket.h"
#include "transfer/UploadSlot.h"
#include "ui/remote/ControllerOpcodes.h"
#include "ui/remote/ControllerWire.h"
#include "ui/remote/GUIController.h"

using namespace ControllerOpcodes;

namespace {
// Formats at most limit characters; a longer text is cut, never overflows.
template <size_t Size>
void formatInto(char (&buffer)[Size], size_t limit, const char* format, va_list args) {
    // The size given to vsnprintf includes the closing zero: for PRINT_LIMIT 1023 and a buffer of
    // 1024 it is 1024, so 1023 characters fit. The smaller bound wins.
    size_t size = limit + 1 < Size ? limit + 1 : Size;
    int n = vsnprintf(buffer, size, format ? format : "", args);
    // A negative result is a formatting error that leaves the buffer's content unreliable, so the
    // text becomes empty.
    if (n < 0) buffer[0] = 0;
}
}  // namespace

TcpipUI::TcpipUI(UIGateway* consoleUI, CoreUI* core, TransferUI* transfer)
    : console(consoleUI), consoleCore(core), consoleTransfer(transfer), controller(nullptr) {
    if (console) {
        // The base version is named because this class's own setVerbose would write the value
        // straight back to the console.
        UIGateway::setVerbose(console->isVerbose());
        if (const char* logFile = console->getLogFile()) setLogFile(logFile);
    }
}

TcpipUI::~TcpipUI() { kept.deleteAll(); }

void TcpipUI::setVerbose(bool on) {
    UIGateway::setVerbose(on);
    if (console) console->setVerbose(on);
}

void TcpipUI::printLine(const char* format, ...) {
    char text[PRINT_LIMIT + 1];
    va_list args;
    va_start(args, format);
    formatInto(text, PRINT_LIMIT, format, args);
    va_end(args);
    sendTextEvent(GUI_PRINT, text);
    // The text is already formatted; passing it through "%s" keeps a percent sign in it from being
    // read as a format again.
    if (console) console->printLine("%s", text);
}

void TcpipUI::print(const char* format, ...) {
    char text[PRINT_LIMIT + 1];
    va_list args;
    va_start(args, format);
    formatInto(text, PRINT_LIMIT, format, args);
    va_end(args);
    // A part of a line reaches the console only when no controller took it, unlike printLine,
    // which serves both.
    if (!sendTextEvent(GUI_PRINT_PART, text) && console) console->print("%s", text);
}

void TcpipUI::verbosePrint(const char* format, ...) {
    char text[PRINT_LIMIT + 1];
    va_list args;
    va_start(args, format);
    formatInto(text, PRINT_LIMIT, format, args);
    va_end(args);
    if (console) console->verbosePrint("%s", text);
}

void TcpipUI::printFlush(const char* format, ...) {
    char text[FLUSH_LIMIT + 1];
    va_list args;
    va_start(args, format);
    formatInto(text, FLUSH_LIMIT, format, args);
    va_end(args);
    if (console) console->printFlush("%s", text);
}

void TcpipUI::searchResult(FileMeta* record) {
    if (!record) return;
    withController([&](GUIController*) {
        // The caller keeps its record. The copy goes into the kept list, which the destructor
        // empties with deleteAll.
        FileMeta* copy = new FileMeta(*record);
        TCPPacket* packet = ControllerWire::newEvent(GUI_SEARCH_RESULT);
        copy->toNetwork(packet->getStream());
        ControllerWire::finish(packet);
        // Takes the controller lock a second time on this thread, which works only because the
        // mutex is recursive.
        sendToController(packet);
        kept.add(copy);
    });
}

void TcpipUI::downloadChanged(Download* download) {
    withController([&](GUIController* c) { c->sendDownload(download); });
    if (consoleTransfer) consoleTransfer->downloadChanged(download);
}

void TcpipUI::downloadRemoved(Download* download) {
    if (download) {
        withController([&](GUIController*) {
            TCPPacket* packet = ControllerWire::newEvent(GUI_DOWNLOAD_REMOVED);
            download->getFileHash().write(packet->getStream());
            ControllerWire::finish(packet);
            sendToController(packet);
        });
        // Runs with or without a controller, so that the id table holds no entry for a download
        // that is gone.
        ids.forget(download);
    }
    if (consoleTransfer) consoleTransfer->downloadRemoved(download);
}

void TcpipUI::uploadSlotRemoved(UploadSlot* slot) {
    bool sent = withController([&](GUIController*) {
        TCPPacket* packet = ControllerWire::newEvent(GUI_UPLOAD_SLOT_REMOVED);
        packet->getStream()->write_32(ids.idOf(slot));
        ControllerWire::finish(packet);
        sendToController(packet);
    });
    // Must follow the packet, which carries the slot's number from the same table.
    ids.forget(slot);
    if (!sent && consoleTransfer) consoleTransfer->uploadSlotRemoved(slot);
}

void TcpipUI::uploadSlotChanged(UploadSlot* slot) {
    bool sent = withController([&](GUIController* c) { c->sendUploadSlot(slot); });
    if (!sent && consoleTransfer) consoleTransfer->uploadSlotChanged(slot);
}

void TcpipUI::hashStatus(const char* text) {
    // A null text is sent as an empty one, since null tells sendTextEvent to send no text at all,
    // as friendsChanged does.
    if (!sendTextEvent(GUI_HASH_STATUS, text ? text : "") && consoleTransfer) consoleTransfer->hashStatus(text);
}

void TcpipUI::friendsChanged() {
    if (!sendTextEvent(GUI_FRIENDS_CHANGED, nullptr) && consoleTransfer) consoleTransfer->friendsChanged();
}

void TcpipUI::privateMessage(MessageSession*, const char*) {}

void TcpipUI::sessionChanged(MessageSession*) {}

LLsafe* TcpipUI::getDownloadList() { return consoleTransfer ? consoleTransfer->getDownloadList() : nullptr; }

bool TcpipUI::attach(GUIController* candidate) {
    std::lock_guard<std::recursive_mutex> guard(controllerLock);
    // One that has left is deleted only at the end of the pass; a login read
    // in the same pass (its close and the next login came together) must not
    // be refused for it.
    if (!candidate || (controller && !controller->hasLeft())) return false;
    controller = candidate;
    return true;
}

void TcpipUI::detach(GUIController* leaving) {
    std::lock_guard<std::recursive_mutex> guard(controllerLock);
    // attach may already have replaced a controller that has left; the comparison keeps the old
    // one's late detach from clearing its successor.
    if (controller == leaving) controller = nullptr;
}

bool TcpipUI::hasController() {
    std::lock_guard<std::recursive_mutex> guard(controllerLock);
    return controller != nullptr;
}

bool TcpipUI::sendToController(TCPPacket* packet) {
    if (!packet) return false;
    std::lock_guard<std::recursive_mutex> guard(controllerLock);
    if (!controller) {
        // The packet is taken over in either case, so the caller must not touch it after the call,
        // whatever the result.
        delete packet;
        return false;
    }
    controller->sendPacket(packet);
    return true;
}

bool TcpipUI::sendTextEvent(int opcode, const char* text) {
    // Built only while a controller is attached: most lines are printed without one.
    return withController([&](GUIController* c) { c->sendPacket(ControllerWire::textEvent(opcode, text)); });
}

#pragma once
#include <cstdarg>
#include <mutex>

#include "common/records/FileList.h"
#include "common/output/UIGateway.h"
#include "transfer/TransferUI.h"
#include "ui/remote/ControllerIds.h"

class GUIController;
class TCPPacket;

// The user interface while a remote controller may be attached. It keeps the
// console interface and passes everything on to it; while a controller is
// attached, printed lines and the transfer events also go to the controller as
// packets (text printed without a line break and the upload-slot, hashing and
// friends events go to the controller only). It keeps the search results sent to
// the controller, so that the controller can start a download by file hash.
//
// Printing runs on any thread, so the attached controller is read and used under
// a lock, which its detaching takes too: a controller is never used after it
// left. The kept results are touched on the core thread only.
class TcpipUI : public UIGateway, public CoreUI, public TransferUI {
public:
    // The longest text a print operation passes on (a longer one is cut).
    static constexpr int PRINT_LIMIT = 1023;
    static constexpr int FLUSH_LIMIT = 255;

    // The console's interfaces; not owned.
    TcpipUI(UIGateway* console, CoreUI* consoleCore, TransferUI* consoleTransfer);
    ~TcpipUI() override;
    TcpipUI(const TcpipUI&) = delete;
    TcpipUI& operator=(const TcpipUI&) = delete;

    void setVerbose(bool on) override;
    __attribute__((format(printf, 2, 3))) void printLine(const char* format, ...) override;
    __attribute__((format(printf, 2, 3))) void print(const char* format, ...) override;
    __attribute__((format(printf, 2, 3))) void verbosePrint(const char* format, ...) override;
    __attribute__((format(printf, 2, 3))) void printFlush(const char* format, ...) override;

    // A search result: with a controller attached a copy is sent and kept.
    virtual void searchResult(FileMeta* record);

    void downloadChanged(Download* download) override;
    void downloadRemoved(Download* download) override;
    void uploadSlotRemoved(UploadSlot* slot) override;
    void uploadSlotChanged(UploadSlot* slot) override;
    void hashStatus(const char* text) override;
    void friendsChanged() override;
    void privateMessage(MessageSession* session, const char* text) override;
    void sessionChanged(MessageSession* session) override;
    LLsafe* getDownloadList() override;
    void coreEvent() override {}

    // False when a controller is attached already (one that has left the pool
    // and waits to be deleted does not count).
    bool attach(GUIController* controller);
    void detach(GUIController* controller);
    bool hasController();

    FileList* getKeptResults() { return &kept; }
    ControllerIds& getIds() { return ids; }

protected:
    // Queues the packet to the attached controller; without one it is deleted.
    // True when it was queued.
    bool sendToController(TCPPacket* packet);
    // Sends an event carrying one text (none for null); false without a controller.
    bool sendTextEvent(int opcode, const char* text);
    // Runs the call with the attached controller, under the lock; false (call
    // not made) without one.
    template <class Call>
    bool withController(Call call) {
        std::lock_guard<std::recursive_mutex> guard(controllerLock);
        if (!controller) return false;
        call(controller);
        return true;
    }

    UIGateway* console;
    CoreUI* consoleCore;
    TransferUI* consoleTransfer;
    FileList kept;

private:
    GUIController* controller;
    // Recursive: building a packet may print a failure line through this very
    // interface.
    std::recursive_mutex controllerLock;
    ControllerIds ids;
};

#pragma once
#include "server/ServerUI.h"
#include "ui/remote/LoginGate.h"
#include "ui/remote/LoginThrottle.h"
#include "ui/remote/TcpipUI.h"

class UniqueID;

// The remote-controller user interface of this client: the TcpipUI with the
// index-server events, and the door on which controllers connect (the port of
// "adminDoorPort"). Server events go to the attached controller only, or to the
// console's ServerUI while none is attached.
class TarnTCPUI : public TcpipUI, public ServerUI {
public:
    // The console's interfaces (consoleServer may be null). With openDoor the
    // controller door is opened and handed to the core's socket pool; a door
    // that can't listen is reported on the console in one line and dropped.
    TarnTCPUI(UIGateway* console, CoreUI* consoleCore, TransferUI* consoleTransfer, ServerUI* consoleServer,
              bool openDoor = true);
    ~TarnTCPUI() override;

    void connected(const char* serverName) override;
    void disconnected() override;
    void serverListChanged() override {}
    void serverStatus(uint32_t files, uint32_t users) override;
    void searchExtended(const char* serverName) override;
    // Both the TcpipUI and the ServerUI operation.
    void searchResult(FileMeta* record) override;
    void searchResults(FileList* results, bool more) override;

    // The kept result with that file hash, or null.
    FileMeta* findResult(const UniqueID& fileHash);
    // The connections of the door that have not logged in yet.
    LoginGate& getLoginGate() { return loginGate; }
    // The waits of addresses that sent wrong logins.
    LoginThrottle& getLoginThrottle() { return loginThrottle; }

private:
    LoginGate loginGate;
    LoginThrottle loginThrottle;
    ServerUI* consoleServer;
};

#pragma once
#include <cstdint>

#include "common/output/UIGateway.h"
#include "server/ServerUI.h"
#include "transfer/TransferUI.h"

class FileList;

// The console user interface: every subsystem prints, logs and reports its events
// through it while the program runs at a terminal. Most events are ignored; the
// console shows server connection changes and keeps the search results in the
// console's result list, which "vr" shows and "d" numbers.
class CLUI : public UIGateway, public ServerUI, public CoreUI, public TransferUI {
public:
    CLUI();
    // The list the search results go to; the console's own list unless a test
    // gives another.
    explicit CLUI(FileList* results);
    ~CLUI() override;

    void connected(const char* serverName) override;
    void disconnected() override;
    void searchExtended(const char* serverName) override;
    void searchResult(FileMeta* record) override;
    void searchResults(FileList* list, bool more) override;
    void downloadChanged(Download* download) override;
    void downloadRemoved(Download* download) override;
    LLsafe* getDownloadList() override;

private:
    FileList* results;
};

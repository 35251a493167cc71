#include "transfer/TransferUI.h"

#include "common/strings/XMLStringTable.h"
#include "core/CoreOptions.h"
#include "common/output/UIGateway.h"

// The door port is the port the options announce to others; the transfer
// options hand every change of it there.
void TransferUI::doorFailed() { reportDoorFailed(g_coreOptions.getOwnPort()); }

void TransferUI::reportDoorFailed(int port) {
    if (!g_uiGateway) return;
    zq_str first = g_xmlStringTable.text("cantListenOnPort", "ERROR: can't listen on port");
    g_uiGateway->printLine("%s %d.", first.c_str(), port);
    zq_str second = g_xmlStringTable.text(
        "errorCantStartDoor", "Port is probably in use.\nChange port by typing: 'port ####' at the prompt.");
    g_uiGateway->printLine("%s", second.c_str());
}

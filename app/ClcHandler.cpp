/*
 * Turns two queued messages into calls that load or save the settings of four global objects, one
 * after another, once registerTypes has claimed both types.
 */
#include "app/ClcHandler.h"

#include "net/CoreThread.h"
#include "server/ServerGateway.h"
#include "transfer/TransferGateway.h"
#include "ui/remote/AdminSettings.h"

void ClcHandler::registerTypes(MessageQ* queue) {
    queue->setHandler(this, MSG_LOAD_SETTINGS);
    queue->setHandler(this, MSG_SAVE_SETTINGS);
}

void ClcHandler::handle(Message* message) {
    switch (message->type) {
    // app_main posts this after starting the core thread and both gateways, before it handles
    // program arguments.
    case MSG_LOAD_SETTINGS:
        g_coreThread.reloadFilters();
        g_transferGateway.load();
        g_serverGateway.load();
        g_adminSettings.load();
        break;
    case MSG_SAVE_SETTINGS:
        g_coreThread.saveFilters();
        g_transferGateway.save();
        g_serverGateway.save();
        g_adminSettings.save();
        break;
    default:
        break;
    }
}

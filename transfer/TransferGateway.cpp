#include "transfer/TransferGateway.h"

#include "core/CoreThread.h"
#include "download/ClientPool.h"
#include "download/DLPool.h"
#include "transfer/TransferUI.h"
#include "transfer/import/ImportMaster.h"

TransferUI* g_transferUI = nullptr;

TransferGateway::TransferGateway() {}
TransferGateway::~TransferGateway() {}
void TransferGateway::setUI(TransferUI* ui) { g_transferUI = ui; }
// The transfer side has no uploads or shared files yet.
void TransferGateway::start() {
    // The download pool hears peer events first and runs as a core task.
    g_clientPool.addListener(&g_dlPool);
    g_coreThread.addTask(&g_dlPool);
    g_importMaster.init();
}
void TransferGateway::load() {}
void TransferGateway::save() {}
void TransferGateway::stop() { g_dlPool.shutdown(); }

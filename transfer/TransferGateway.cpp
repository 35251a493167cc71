#include "transfer/TransferGateway.h"

#include "core/CoreThread.h"
#include "download/ClientPool.h"
#include "download/DLPool.h"
#include "transfer/TransferUI.h"
#include "transfer/UploadPool.h"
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
    // The upload pool hears them second and runs right after it.
    g_dlPool.setUploadPool(&g_uploadPool);
    g_clientPool.addListener(&g_uploadPool);
    g_coreThread.addTask(&g_uploadPool);
    g_importMaster.init();
}
void TransferGateway::load() {}
void TransferGateway::save() {}
void TransferGateway::stop() {
    g_dlPool.shutdown();
    g_uploadPool.shutdown();
}

#include "transfer/TransferGateway.h"

#include "transfer/TransferUI.h"
#include "transfer/import/ImportMaster.h"

TransferUI* g_transferUI = nullptr;

TransferGateway::TransferGateway() {}
TransferGateway::~TransferGateway() {}
void TransferGateway::setUI(TransferUI* ui) { g_transferUI = ui; }
// The transfer side has no downloads, uploads or shared files yet.
void TransferGateway::start() { g_importMaster.init(); }
void TransferGateway::load() {}
void TransferGateway::save() {}
void TransferGateway::stop() {}

// Every global object of the application, in one place so that they are built in
// this order before the program starts and destroyed in the reverse order after
// it ends. (The foundation library's own globals are built before these.)
#include "common/records/UserList.h"
#include "common/strings/StringTable.h"
#include "common/strings/XMLStringTable.h"
#include "common/xml/XMLParser.h"
#include "core/CoreOptions.h"
#include "core/CoreThread.h"
#include "core/MessageQ.h"
#include "download/ClientPool.h"
#include "download/DLPool.h"
#include "net/ProtocolHolder.h"
#include "server/ServerGateway.h"
#include "server/ServerSettings.h"
#include "transfer/TransferGateway.h"
#include "transfer/UploadPool.h"
#include "transfer/import/ImportMaster.h"
#include "ui/console/ConClientApp.h"
#include "ui/remote/AdminSettings.h"

ProtocolHolder g_protocolHolder;
StringTable g_stringTable;
XMLStringTable g_xmlStringTable;
ImportMaster g_importMaster;
UploadPool g_uploadPool;
TransferGateway g_transferGateway;
DLPool g_dlPool;
ClientPool g_clientPool;
ServerSettings g_serverSettings;
ServerGateway g_serverGateway;
ClcHandler g_clcHandler;
ConClientApp g_conClientApp;
MessageQ g_messageQ;
UserList g_userList;
CoreOptions g_coreOptions;
CoreThread g_coreThread;
CoreHandler g_coreHandler;
XMLParser g_xmlParser;
AdminSettings g_adminSettings;

#include "server/ExServer.h"

ExServer::ExServer() {}

ExServer::~ExServer() {}

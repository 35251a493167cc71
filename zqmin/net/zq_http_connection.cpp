#include "zqmin/net/zq_http_connection.h"

zq_HttpConnection::zq_HttpConnection() {}

zq_HttpConnection::~zq_HttpConnection() {}

int zq_HttpConnection::download(const char*, const char*) { return 0; }

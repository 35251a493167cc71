#include "zqmin/net/zq_http_connection.h"

#include <cstring>

zq_HttpConnection::zq_HttpConnection() : port(80) { memset(area, 0, sizeof area); }

zq_HttpConnection::~zq_HttpConnection() {}

int zq_HttpConnection::download(const char*, const char*) { return 0; }

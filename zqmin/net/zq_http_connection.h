#pragma once
#include <cstdint>

#include "zqmin/string/zq_str.h"

// The library's HTTP download helper. On this platform it transfers nothing: every
// download reports success without touching the network or the local file.
class zq_HttpConnection {
public:
    zq_HttpConnection();
    virtual ~zq_HttpConnection();
    zq_HttpConnection(const zq_HttpConnection&) = delete;
    zq_HttpConnection& operator=(const zq_HttpConnection&) = delete;

    // 0 means success.
    int download(const char* url, const char* local_file_name);

    int get_port() const { return port; }

private:
    int port;
    uint8_t area[16];
    zq_str host;
    zq_str path;
    zq_str file_name;
};

#pragma once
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
};

#pragma once
#include "zqmin/string/zq_str.h"

// The data of MSG_SERVER_LIST_FILE: a fetched "server.met" to merge into the
// server list, and whether it may name servers on this host (only when it came
// from this host itself). The handler deletes it.
struct ServerListFile {
    zq_str path;
    bool loopbackAllowed = false;
};

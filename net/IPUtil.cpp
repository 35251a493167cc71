#include "net/IPUtil.h"

#include <cstdio>
#include <cstring>

#include "zqmin/net/zq_address.h"

uint32_t addressToIP(zq_address* address) {
    zq_tcpip_address* ip = dynamic_cast<zq_tcpip_address*>(address);
    return ip ? ip->ip() : 0;
}

void ipToString(uint32_t ip, zq_str& out) {
    const unsigned char* b = reinterpret_cast<const unsigned char*>(&ip);
    out.format("%d.%d.%d.%d", b[0], b[1], b[2], b[3]);
}

uint32_t parseIP(const char* text) {
    if (!text) return 0;
    int n[4];
    if (sscanf(text, "%d.%d.%d.%d\n", &n[0], &n[1], &n[2], &n[3]) != 4) return 0;
    unsigned char b[4];
    for (int i = 0; i < 4; i++) b[i] = static_cast<unsigned char>(n[i] & 0xFF);
    uint32_t ip;
    memcpy(&ip, b, 4);
    return ip;
}

/*
 * Converts IPv4 addresses between address objects, dotted text and u32 values in memory byte
 * order, where 0 stands for no usable address.
 */
#include "net/IPUtil.h"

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
    uint32_t ip = 0;
    return zq_parse_dotted(text, &ip) ? ip : 0;
}

uint8_t firstOctet(uint32_t ip) {
    // Memory byte order: the first byte in memory is the first dotted number.
    uint8_t first = 0;
    std::memcpy(&first, &ip, 1);
    return first;
}

bool isHostAddress(uint32_t ip) {
    uint8_t first = firstOctet(ip);
    return first != 0 && first < 224;
}

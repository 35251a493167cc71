#pragma once
#include <cstdint>
#include "zqmin/string/zq_str.h"

class zq_address;

// IPv4 addresses as u32 values holding the 4 bytes in memory order (first octet first).

// The address's 4 bytes; 0 for null.
uint32_t addressToIP(zq_address* address);
// "%d.%d.%d.%d" of the 4 bytes.
void ipToString(uint32_t ip, zq_str& out);
// The value of a dotted text read strictly (zq_parse_dotted: four numbers 0-255
// and nothing else); 0 for anything else or null.
uint32_t parseIP(const char* text);
// Whether an address can be one host's: not in 0.0.0.0/8, nor multicast
// (224/4), reserved (240/4) or broadcast. Loopback counts as a host.
// The first dotted number of an address kept in memory (network) byte order.
uint8_t firstOctet(uint32_t ip);
bool isHostAddress(uint32_t ip);

/*
 * Checks and converts decimal port text in one pass, writing the result only at the end.
 */
#include "zqmin/net/zq_port.h"

// The most digits a port can have.
static const int max_port_digits = 5;

bool zq_parse_port(const char* text, uint16_t& port)
{
    if (!text || !*text)
        return false;
    uint32_t value = 0;
    int digits = 0;
    for (const char* p = text; *p; ++p) {
        // Five digits reach at most 99999, so value cannot overflow before the range check.
        if (*p < '0' || *p > '9' || ++digits > max_port_digits)
            return false;
        value = value * 10 + static_cast<uint32_t>(*p - '0');
    }
    if (value == 0 || value > 65535)
        return false;
    port = static_cast<uint16_t>(value);
    return true;
}

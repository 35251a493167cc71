#include "zqmin/net/zq_url.h"

#include <cstdint>

#include "zqmin/net/zq_port.h"

bool zq_split_url(const char* url, zq_str& scheme, zq_str& host, zq_str& path, zq_str& file_name, int& port) {
    if (!url) return false;
    int i = 0;
    while (url[i] == ':') i++;
    int scheme_start = i;
    while (url[i] && url[i] != ':') i++;
    if (url[i] != ':') return false;
    scheme = "";
    scheme.append(url + scheme_start, i - scheme_start);

    while (url[i] == ':' || url[i] == '/') i++;
    int host_start = i;
    while (url[i] && url[i] != ':' && url[i] != '/') i++;
    host = "";
    host.append(url + host_start, i - host_start);

    if (url[i] == ':') {
        i++;
        int port_start = i;
        while (url[i] && url[i] != '/') i++;
        if (i > port_start) {
            zq_str digits;
            digits = "";
            digits.append(url + port_start, i - port_start);
            uint16_t number = 0;
            // A port with anything but digits in it makes no address.
            if (!zq_parse_port(digits.c_str(), number))
                return false;
            port = number;
        }
    }
    // The scans above stop at '/' or at the end of the text, so this rejects a URL that ended
    // before its path.
    if (url[i] != '/') return false;
    path = url + i;
    int last = i;
    for (int j = i; url[j]; j++)
        if (url[j] == '/') last = j;
    file_name = url + last + 1;
    return true;
}

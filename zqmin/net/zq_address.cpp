#include "zqmin/net/zq_address.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "zqmin/file/zq_file.h"
#include "zqmin/net/zq_host_lookup.h"
#include "zqmin/string/zq_str.h"

zq_tcpip_address::zq_tcpip_address() : name(nullptr) {
    memset(&address, 0, sizeof address);
    address.sin_family = AF_INET;
}

zq_tcpip_address::zq_tcpip_address(const sockaddr_in& from) : address(from), name(nullptr) {}

zq_tcpip_address::zq_tcpip_address(uint32_t ip, int port) : zq_tcpip_address() {
    address.sin_addr.s_addr = ip;
    set_port(port);
}

zq_tcpip_address::~zq_tcpip_address() { delete[] name; }

void zq_tcpip_address::print(zq_file* file) {
    const unsigned char* b = reinterpret_cast<const unsigned char*>(&address.sin_addr.s_addr);
    file->printf("%d.%d.%d.%d", b[0], b[1], b[2], b[3]);
}

zq_address* zq_tcpip_address::clone() { return new zq_tcpip_address(address); }

void zq_tcpip_address::set_port(int port) { address.sin_port = htons(static_cast<uint16_t>(port)); }

int zq_tcpip_address::get_port() { return ntohs(address.sin_port); }

bool zq_tcpip_address::equals(zq_address* other) {
    zq_tcpip_address* o = dynamic_cast<zq_tcpip_address*>(other);
    if (!o || o->address.sin_addr.s_addr != address.sin_addr.s_addr) return false;
    // Two targets still to be resolved by the proxy (both 0.0.0.0) are the same
    // only when they name the same host.
    if (address.sin_addr.s_addr == 0 && name && o->name) return zq_stricmp(name, o->name) == 0;
    return true;
}

void zq_tcpip_address::write(zq_file* file) { file->write(&address.sin_addr.s_addr, 4); }

bool zq_tcpip_address::print_name(zq_file* file) {
    char host[NI_MAXHOST];
    sockaddr_in query = address;
    query.sin_port = 0;
    if (getnameinfo(reinterpret_cast<sockaddr*>(&query), sizeof query, host, sizeof host, nullptr, 0,
                    NI_NAMEREQD) != 0)
        return false;
    file->printf("%s", host);
    return true;
}

zq_proxy_address::zq_proxy_address(const char* host_name, int port) {
    int length = zq_strlen(host_name);
    name = new char[length + 1];
    if (length) memcpy(name, host_name, length);
    name[length] = 0;
    set_port(port);
    // A dotted address needs no lookup: its bytes are known at once, so the address
    // can be compared, written to a record or used as a datagram destination. The
    // proxy request still carries the text.
    uint32_t dotted;
    if (zq_parse_dotted(name, &dotted)) address.sin_addr.s_addr = dotted;
}

void zq_proxy_address::print(zq_file* file) {
    if (name) file->printf("%s", name);
    else zq_tcpip_address::print(file);
}

zq_address* zq_proxy_address::clone() {
    zq_proxy_address* copy = new zq_proxy_address(name, 0);
    copy->address = address;
    return copy;
}

bool zq_proxy_address::print_name(zq_file* file) {
    if (!name) return zq_tcpip_address::print_name(file);
    file->printf("%s", name);
    return true;
}

// Lookups through the re-entrant resolver, so that several threads may resolve at
// once. The buffer starts at 1024 bytes and doubles while it is too small.
bool zq_lookup_host(const char* name, hostent& entry, std::vector<char>& buffer) {
    buffer.resize(1024);
    for (;;) {
        hostent* result = nullptr;
        int error = 0;
        int rc = gethostbyname_r(name, &entry, buffer.data(), buffer.size(), &result, &error);
        if (rc == ERANGE && buffer.size() < (1u << 20)) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        return rc == 0 && result != nullptr;
    }
}

bool zq_parse_dotted(const char* text, uint32_t* ip) {
    if (!text || !ip) return false;
    unsigned char bytes[4];
    const char* at = text;
    for (int i = 0; i < 4; ++i) {
        if (i > 0 && *at++ != '.') return false;
        int digits = 0, value = 0;
        while (at[digits] >= '0' && at[digits] <= '9' && digits < 4) {
            value = value * 10 + (at[digits] - '0');
            ++digits;
        }
        if (digits == 0 || digits > 3 || value > 255 || (digits > 1 && at[0] == '0')) return false;
        bytes[i] = static_cast<unsigned char>(value);
        at += digits;
    }
    if (*at != 0) return false;
    memcpy(ip, bytes, 4);
    return true;
}

namespace {

// The platform's lookup reads numeric forms of its own ("127.1", "0x7f.1",
// "127.0.0.1."); a name whose last label is a number is never a host name, so
// such texts never reach it. Nor does a name with blanks or control characters.
bool numeric_or_odd_name(const char* name) {
    std::string text(name);
    for (unsigned char c : text)
        if (c <= ' ' || c == 0x7F) return true;
    while (!text.empty() && text.back() == '.') text.pop_back();
    size_t dot = text.rfind('.');
    std::string label = dot == std::string::npos ? text : text.substr(dot + 1);
    if (label.empty()) return true;
    if (label.size() > 1 && label[0] == '0' && (label[1] == 'x' || label[1] == 'X')) return true;
    return label.find_first_not_of("0123456789") == std::string::npos;
}

}  // namespace

bool zq_resolve_address(const char* name, uint32_t* out) {
    if (!name || !*name) return false;
    if (zq_parse_dotted(name, out)) return true;
    if (numeric_or_odd_name(name)) return false;
    hostent entry;
    std::vector<char> buffer;
    if (!zq_lookup_host(name, entry, buffer)) return false;
    if (entry.h_addrtype != AF_INET || entry.h_length != 4 || !entry.h_addr_list[0]) return false;
    memcpy(out, entry.h_addr_list[0], 4);
    return true;
}

zq_tcpip_address* zq_resolve_local(zq_protocol*, const char* name) {
    if (!name) return nullptr;
    char copy[256];
    zq_strncpy(copy, name, sizeof copy);
    copy[255] = 0;
    uint32_t ip;
    if (!zq_resolve_address(copy, &ip)) return nullptr;
    return new zq_tcpip_address(ip, 0);
}

bool zq_local_address(unsigned char out[16]) {
    memset(out, 0, 16);
    char host[257];
    if (gethostname(host, 256) != 0) return false;
    host[256] = 0;
    uint32_t ip;
    if (!zq_resolve_address(host, &ip)) return false;
    memcpy(out + 4, &ip, 4);
    return true;
}

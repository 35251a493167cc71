/*
 * Turns proxy handshake steps into bytes and back, without touching a socket: the caller sends
 * what the builders return and passes in what it received. For SOCKS5 the order is greeting,
 * method reply, the user name and password exchange if method 2 was chosen, then the request and
 * its reply, whose first bytes are checked before the rest. SOCKS4 needs one request and one
 * reply. For HTTP, the CONNECT text goes out and the answer is fed byte by byte into
 * zq_http_reply, which is the only state kept between calls.
 */
#include "zqmin/proxy/zq_proxy_wire.h"

#include <cstring>

#include "zqmin/file/zq_file.h"
#include "zqmin/memory/zq_memory.h"
#include "zqmin/net/zq_address.h"

const uint8_t zq_socks5_greeting[ZQ_SOCKS5_GREETING_SIZE] = {5, 2, 0, 2};

int zq_socks4_request(uint8_t* out, int capacity, int command, const sockaddr_in& target, const char* host_name) {
    int name_length = host_name ? static_cast<int>(strlen(host_name)) : 0;
    if (name_length > ZQ_PROXY_FIELD_MAX) return -1;
    // Eight fixed bytes plus the zero that ends an empty user id make 9. A host name adds itself
    // and its own zero, so "a.com" gives 9 + 6 = 15.
    int length = 9 + (host_name ? name_length + 1 : 0);
    if (length > capacity) return -1;
    out[0] = 4;
    out[1] = static_cast<uint8_t>(command);
    memcpy(out + 2, &target.sin_port, 2);
    if (host_name) {
        const uint8_t marker[4] = {0, 0, 0, 1};
        memcpy(out + 4, marker, 4);
    } else {
        memcpy(out + 4, &target.sin_addr.s_addr, 4);
    }
    out[8] = 0;
    if (host_name) {
        memcpy(out + 9, host_name, name_length);
        out[9 + name_length] = 0;
    }
    return length;
}

bool zq_socks4_reply(const uint8_t* reply, int length, uint16_t* port, uint32_t* ip) {
    if (length < ZQ_SOCKS4_REPLY_SIZE) return false;
    if ((reply[0] != 0 && reply[0] != 4) || reply[1] != 90) return false;
    // Port and address stay in network order, and memcpy avoids unaligned reads. On a refusal both
    // outputs are left untouched.
    memcpy(port, reply + 2, 2);
    memcpy(ip, reply + 4, 4);
    return true;
}

int zq_socks5_method(const uint8_t* reply, int length) {
    if (length < ZQ_SOCKS5_METHOD_SIZE || reply[0] != 5) return -1;
    return reply[1] == 0 || reply[1] == 2 ? reply[1] : -1;
}

int zq_socks5_auth_request(uint8_t* out, int capacity, const char* user, const char* password) {
    if (!user || !password) return -1;
    int user_length = static_cast<int>(strlen(user));
    int password_length = static_cast<int>(strlen(password));
    if (user_length > ZQ_PROXY_FIELD_MAX || password_length > ZQ_PROXY_FIELD_MAX) return -1;
    // The 3 is the version and two length bytes. "bob" with "pw" gives 8 bytes: the password's
    // length lands at index 5 and its text at 6.
    int length = 3 + user_length + password_length;
    if (length > capacity) return -1;
    // This exchange has its own version number, 1, not the 5 of the other SOCKS5 messages.
    out[0] = 1;
    out[1] = static_cast<uint8_t>(user_length);
    memcpy(out + 2, user, user_length);
    out[2 + user_length] = static_cast<uint8_t>(password_length);
    memcpy(out + 3 + user_length, password, password_length);
    return length;
}

bool zq_socks5_auth_reply(const uint8_t* reply, int length) {
    return length >= ZQ_SOCKS5_AUTH_REPLY_SIZE && reply[0] == 1 && reply[1] == 0;
}

int zq_socks5_request(uint8_t* out, int capacity, int command, const sockaddr_in& target, const char* host_name) {
    int name_length = host_name ? static_cast<int>(strlen(host_name)) : 0;
    if (name_length > ZQ_PROXY_FIELD_MAX) return -1;
    // With a name: 4 leading bytes, a length byte, the name and 2 port bytes, so "a.com" takes 12.
    // With an IPv4 address: 4 + 4 + 2 = 10.
    int length = host_name ? 7 + name_length : 10;
    if (length > capacity) return -1;
    out[0] = 5;
    out[1] = static_cast<uint8_t>(command);
    out[2] = 0;
    int at = 4;
    if (host_name) {
        out[3] = 3;
        out[at++] = static_cast<uint8_t>(name_length);
        memcpy(out + at, host_name, name_length);
        at += name_length;
    } else {
        out[3] = 1;
        memcpy(out + at, &target.sin_addr.s_addr, 4);
        at += 4;
    }
    memcpy(out + at, &target.sin_port, 2);
    return length;
}

// Other address types are turned down here because their replies have a different length, and
// waiting for 10 bytes would then be wrong.
bool zq_socks5_reply_head(const uint8_t* head, int length) {
    return length >= ZQ_SOCKS5_REPLY_HEAD_SIZE && head[0] == 5 && head[1] == 0 && head[3] == 1;
}

bool zq_socks5_reply(const uint8_t* reply, int length, uint16_t* port, uint32_t* ip) {
    if (length < ZQ_SOCKS5_REPLY_SIZE || !zq_socks5_reply_head(reply, length)) return false;
    // The address comes before the port here, the reverse of the SOCKS4 reply.
    memcpy(ip, reply + 4, 4);
    memcpy(port, reply + 8, 2);
    return true;
}

zq_str zq_base64(const void* data, int length) {
    static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    const uint8_t* in = static_cast<const uint8_t*>(data);
    // Each started group of 3 bytes becomes 4 characters, so 4 bytes give 8.
    int out_length = (length + 2) / 3 * 4;
    char* out = static_cast<char*>(zq_malloc(out_length + 1));
    int o = 0;
    for (int i = 0; i < length; i += 3) {
        // Missing bytes count as zero bits and their characters become '='. The single byte "M"
        // (0x4D) gives indexes 19 and 16, hence "TQ==".
        uint32_t group = in[i] << 16;
        if (i + 1 < length) group |= in[i + 1] << 8;
        if (i + 2 < length) group |= in[i + 2];
        out[o++] = alphabet[(group >> 18) & 63];
        out[o++] = alphabet[(group >> 12) & 63];
        out[o++] = i + 1 < length ? alphabet[(group >> 6) & 63] : '=';
        out[o++] = i + 2 < length ? alphabet[group & 63] : '=';
    }
    out[o] = 0;
    zq_str result;
    result.adopt(out);
    return result;
}

bool zq_http_connect_request(zq_str& out, zq_address* target, const char* host_name, const char* user,
                             const char* password) {
    if (zq_strlen(host_name) > ZQ_PROXY_FIELD_MAX) return false;
    char printed[512];
    // The file gets one byte less than the array, which leaves room for the terminator written at
    // its end position.
    zq_ram_file_class text(printed, sizeof printed - 1, 0);
    target->print(&text);
    printed[text.tell()] = 0;

    out = "CONNECT ";
    out.append(printed);
    zq_str line;
    line.format(":%d HTTP/1.0\r\nUser-Agent: Mozilla/4.0 (compatible; MSIE 5.0; Windows 98)\r\nHost: %s\r\n"
                "Content-Length: 0\r\nProxy-Connection: Keep-Alive\r\nPragma: no-cache\r\n",
                target->get_port(), host_name ? host_name : "");
    out.append(line.c_str());
    if (user && *user) {
        // "user:password" must fit the 255 characters of its field.
        int user_length = zq_strlen(user);
        int password_length = zq_strlen(password);
        // By now out already holds the start of the request, so after false the caller must not
        // send it.
        if (user_length + 1 + password_length > ZQ_PROXY_FIELD_MAX) return false;
        char joined[ZQ_PROXY_FIELD_MAX + 1];
        memcpy(joined, user, user_length);
        joined[user_length] = ':';
        if (password_length) memcpy(joined + user_length + 1, password, password_length);
        zq_str encoded = zq_base64(joined, user_length + 1 + password_length);
        out.append("Proxy-authorization: Basic ");
        out.append(encoded.c_str());
        out.append("\r\n");
    }
    // The empty line ends the header, with or without the login line.
    out.append("\r\n");
    return true;
}

// Looks only at the last bytes, so it has to be asked after each added byte; an empty line further
// back goes unnoticed.
bool zq_http_header_complete(const char* header, int length) {
    if (length >= 2 && header[length - 1] == '\n' && header[length - 2] == '\n') return true;
    return length >= 3 && header[length - 1] == '\n' && header[length - 2] == '\r' && header[length - 3] == '\n';
}

int zq_http_status(const char* header, int length) {
    int i = 0;
    while (i < length && header[i] != ' ') i++;
    while (i < length && header[i] == ' ') i++;
    int status = 0;
    int digits = 0;
    // Stopping after four digits keeps the number from overflowing. "HTTP/1.0 200 OK" gives 200.
    while (i < length && digits < 4 && header[i] >= '0' && header[i] <= '9') {
        status = status * 10 + (header[i] - '0');
        i++;
        digits++;
    }
    return status;
}

int zq_http_reply::add(char byte) {
    if (length >= ZQ_HTTP_REPLY_MAX) return TOO_LONG;
    data[length++] = byte;
    data[length] = 0;
    // Tested before the size limit, so a header that ends exactly on byte 1023 still counts as
    // complete.
    if (zq_http_header_complete(data, length)) return COMPLETE;
    return length >= ZQ_HTTP_REPLY_MAX ? TOO_LONG : MORE;
}

int zq_http_reply::status() const { return zq_http_status(data, length); }

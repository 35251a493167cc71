#pragma once
#include <netinet/in.h>
#include <cstdint>

#include "zqmin/string/zq_str.h"

class zq_address;

// The byte forms of the proxy handshakes: requests built into caller buffers and
// replies checked within their length. Multi-byte fields are in network order.

// Longest host name, user name or password a handshake carries (one length byte).
constexpr int ZQ_PROXY_FIELD_MAX = 255;
// Longest HTTP reply header read.
constexpr int ZQ_HTTP_REPLY_MAX = 1023;

enum { ZQ_PROXY_CONNECT = 1, ZQ_PROXY_BIND = 2 };

// SOCKS4 request (SOCKS4a form when a host name is given): the length, or -1 when
// it does not fit (a host name longer than 255 bytes).
int zq_socks4_request(uint8_t* out, int capacity, int command, const sockaddr_in& target, const char* host_name);
constexpr int ZQ_SOCKS4_REPLY_SIZE = 8;
// Accepted when byte 0 is 0 or 4 and byte 1 is 90; gives the port and address.
bool zq_socks4_reply(const uint8_t* reply, int length, uint16_t* port, uint32_t* ip);

// SOCKS5: greeting offering "none" and "user name and password".
constexpr int ZQ_SOCKS5_GREETING_SIZE = 4;
extern const uint8_t zq_socks5_greeting[ZQ_SOCKS5_GREETING_SIZE];
constexpr int ZQ_SOCKS5_METHOD_SIZE = 2;
// The chosen method, 0 or 2; -1 for anything else.
int zq_socks5_method(const uint8_t* reply, int length);
// User-name and password request: -1 when either is missing or longer than 255 bytes.
int zq_socks5_auth_request(uint8_t* out, int capacity, const char* user, const char* password);
constexpr int ZQ_SOCKS5_AUTH_REPLY_SIZE = 2;
bool zq_socks5_auth_reply(const uint8_t* reply, int length);
// Connect or bind request: the length, or -1 when the host name is too long.
int zq_socks5_request(uint8_t* out, int capacity, int command, const sockaddr_in& target, const char* host_name);
// The reply is read in two steps: its first 4 bytes tell whether it is accepted
// with an IPv4 address; then the whole reply is 10 bytes.
constexpr int ZQ_SOCKS5_REPLY_HEAD_SIZE = 4;
constexpr int ZQ_SOCKS5_REPLY_SIZE = 10;
bool zq_socks5_reply_head(const uint8_t* head, int length);
bool zq_socks5_reply(const uint8_t* reply, int length, uint16_t* port, uint32_t* ip);

// Base64 with the standard alphabet and '=' fill.
zq_str zq_base64(const void* data, int length);
// The HTTP CONNECT request; false when the target name or the credentials do not fit.
bool zq_http_connect_request(zq_str& out, zq_address* target, const char* host_name, const char* user,
                             const char* password);
// The HTTP reply header, gathered one byte at a time so that nothing after it (the
// first bytes from the target) is taken from the socket; at most 1023 bytes.
class zq_http_reply {
public:
    enum { MORE = 0, COMPLETE = 1, TOO_LONG = -1 };
    zq_http_reply() : length(0) { data[0] = 0; }
    void clear() {
        length = 0;
        data[0] = 0;
    }
    // Appends a byte: COMPLETE once the header has ended, TOO_LONG when it would
    // exceed its room, MORE otherwise.
    int add(char byte);
    // The status code (only 200 lets the connection through).
    int status() const;
    const char* text() const { return data; }
    int size() const { return length; }

private:
    char data[ZQ_HTTP_REPLY_MAX + 1];
    int length;
};

// True when the header ends with a line break followed by an empty line (CR LF or LF).
bool zq_http_header_complete(const char* header, int length);
// The status code: the number after the first space; 0 when there is none.
int zq_http_status(const char* header, int length);

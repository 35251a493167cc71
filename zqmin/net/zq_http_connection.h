#pragma once
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "zqmin/string/zq_str.h"
#include "zqmin/threads/linux/zq_threads.h"

class zq_protocol;
class zq_socket;

// The library's HTTP download helper: fetches one http:// URL (IPv4, the port
// the URL names, else 80) with a GET and saves the body whole to a local file.
// It connects through the protocol it is given (and so through its proxy), or
// directly when given none. Everything it reads is bounded: the head, the body
// (MAX_BODY_BYTES) and the time (a limit for the connection and one for the
// whole exchange). It blocks the calling thread for at most those limits.
class zq_HttpConnection {
public:
    // The most a fetched body may hold.
    static constexpr int MAX_BODY_BYTES = 4 * 1024 * 1024;
    // The most a response head may hold.
    static constexpr int MAX_HEAD_BYTES = 16 * 1024;
    static constexpr int CONNECT_TIME_LIMIT_MS = 10000;
    // From the request's first byte to the body's last.
    static constexpr int READ_TIME_LIMIT_MS = 20000;

    // Why a download failed; OK (0) is success.
    enum Result {
        OK = 0,
        BAD_URL,
        NO_ADDRESS,
        NO_CONNECTION,
        TIMED_OUT,
        BAD_RESPONSE,
        NOT_FOUND,       // a status other than 200
        TOO_LARGE,
        SHORT_BODY,
        NOT_SAVED,
        CANCELLED,
    };

    zq_HttpConnection();
    virtual ~zq_HttpConnection();
    zq_HttpConnection(const zq_HttpConnection&) = delete;
    zq_HttpConnection& operator=(const zq_HttpConnection&) = delete;

    // GETs the URL and saves the body to the file (written to a temporary name,
    // fsynced and renamed over it); the file is untouched on any failure.
    // 0 means success, any other value is a Result naming the failure.
    int download(const char* url, const char* local_file_name);

    // The protocol to connect through (null: a direct one of its own).
    void set_protocol(std::shared_ptr<zq_protocol> protocol) { this->protocol = std::move(protocol); }
    // Replaces both time limits (tests use short ones).
    void set_time_limits(int connect_ms, int read_ms) {
        connect_limit = connect_ms;
        read_limit = read_ms;
    }

    // Ends a download under way on another thread at once (its socket is
    // closed, so a wait in it returns); later downloads of this object fail too.
    void cancel();
    // The IPv4 (memory order) of the host the last download actually connected
    // to, as the socket reports it; 0 when it connected nowhere. Through a proxy
    // this is the proxy.
    uint32_t get_connected_ip() const { return connected_ip; }

    int get_port() const { return port; }
    // The host of the last URL split.
    const char* get_host() const { return host.c_str() ? host.c_str() : ""; }
    // Why the last download's body could not be saved (NOT_SAVED).
    const char* get_save_trouble() const { return save_trouble.c_str(); }

private:
    // The response's body into body; OK or why not.
    Result exchange(zq_socket* socket, std::string& body);

    int port;
    uint8_t area[16];
    zq_str host;
    zq_str path;
    zq_str file_name;
    std::shared_ptr<zq_protocol> protocol;
    int connect_limit;
    int read_limit;
    uint32_t connected_ip = 0;
    std::string save_trouble;
    std::atomic<bool> cancelled{false};
    // The socket a download uses, for cancel(); guarded by active_lock.
    zq_mutex active_lock;
    zq_socket* active = nullptr;
};

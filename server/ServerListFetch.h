#pragma once
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "zqmin/net/zq_http_connection.h"

class ExServerList;
class MessageQ;
class zq_file;
class zq_protocol;

// "glist": fetches a server list over HTTP on a thread of its own, so that the
// console and the core go on meanwhile. The body is saved to a temporary file
// and read back whole as a list; only a body that reads as a list from its first
// byte to its last is handed to the core (MSG_SERVER_LIST_FILE) and announced
// with "Got server list."; anything else gives "Problem getting list." and
// merges nothing. The temporary file is removed either way. One fetch at a time.
class ServerListFetch {
public:
    ServerListFetch();
    ~ServerListFetch();
    ServerListFetch(const ServerListFetch&) = delete;
    ServerListFetch& operator=(const ServerListFetch&) = delete;

    // Starts fetching the URL through the protocol (null: directly) into the
    // temporary file at path. False (and nothing started) while a fetch is under
    // way or the thread can't start.
    bool start(const char* url, const char* path, std::shared_ptr<zq_protocol> protocol, MessageQ& queue);
    // Ends a fetch under way at once and waits until its thread is done with it.
    // Nothing starts afterwards. Any thread but the fetch's own.
    void stop();
    // Waits until no fetch is under way (tests).
    void waitIdle();
    bool busy();

    // Reads the file as a whole server list, one record at a time, and keeps
    // only the entries a merge can take: those ServerPool::usableFromNetwork
    // allows, the first of each address, at most ServerPool::MAX_SERVERS. So a
    // list of any length within the body limit takes no more memory than that.
    // Null (and no console line from the record readers) unless every byte of
    // it belongs to the list. The caller owns the list and its entries.
    static ExServerList* readWholeList(const char* path, bool loopbackAllowed = true);
    // The same over bytes in memory.
    static ExServerList* readWholeList(const char* bytes, int length, bool loopbackAllowed = true);

    // The window a fetched list is read through.
    static constexpr int READ_WINDOW_BYTES = 64 * 1024;

private:
    static ExServerList* readRecords(zq_file* in, int64_t length, bool loopbackAllowed);
    static void body(void* self);
    void run();
    void finish();

    std::mutex mutex;
    std::condition_variable idle;
    bool running = false;
    bool stopped = false;
    std::string url;
    std::string path;
    std::shared_ptr<zq_protocol> protocol;
    MessageQ* queue = nullptr;
    std::unique_ptr<zq_HttpConnection> connection;
};

#include "server/ServerListFetch.h"

#include <cstdio>
#include <set>
#include <utility>

#include "common/meta/MetaOutput.h"
#include "core/MessageQ.h"
#include "common/output/UIGateway.h"
#include "server/ExServer.h"
#include "server/ExServerList.h"
#include "server/ServerListFile.h"
#include "server/ServerPool.h"
#include "zqmin/error/zq_error.h"
#include "zqmin/file/zq_file.h"
#include "zqmin/fs/zq_fs.h"
#include "zqmin/net/zq_protocol.h"
#include "zqmin/threads/linux/zq_threads.h"

namespace {

void line(const char* text) {
    if (g_uiGateway) g_uiGateway->printLine("%s", text);
}

}  // namespace

ServerListFetch::ServerListFetch() {}

ServerListFetch::~ServerListFetch() { stop(); }

bool ServerListFetch::start(const char* address, const char* file, std::shared_ptr<zq_protocol> through,
                            MessageQ& messages) {
    {
        std::lock_guard<std::mutex> guard(mutex);
        if (running || stopped) return false;
        url = address ? address : "";
        path = file ? file : "";
        protocol = std::move(through);
        queue = &messages;
        connection = std::make_unique<zq_HttpConnection>();
        connection->set_protocol(protocol);
        running = true;
    }
    if (zq_add_thread(&ServerListFetch::body, 0, this) == 0) return true;
    finish();
    return false;
}

void ServerListFetch::stop() {
    std::unique_lock<std::mutex> guard(mutex);
    stopped = true;
    if (connection) connection->cancel();
    idle.wait(guard, [this] { return !running; });
}

void ServerListFetch::waitIdle() {
    std::unique_lock<std::mutex> guard(mutex);
    idle.wait(guard, [this] { return !running; });
}

bool ServerListFetch::busy() {
    std::lock_guard<std::mutex> guard(mutex);
    return running;
}

void ServerListFetch::body(void* self) { static_cast<ServerListFetch*>(self)->run(); }

void ServerListFetch::run() {
    zq_HttpConnection* http;
    {
        std::lock_guard<std::mutex> guard(mutex);
        http = connection.get();
    }
    // A list left from an earlier fetch must never pass for this one.
    std::remove(path.c_str());
    int result = http->download(url.c_str(), path.c_str());
    // Only a list served from this host itself may name servers on this host:
    // decided by the host connected to, never by the name in the address.
    bool direct = !protocol || protocol->proxy_type() == 0;
    bool loopbackAllowed = direct && ServerPool::isLoopback(http->get_connected_ip());
    std::unique_ptr<ExServerList> servers(result == zq_HttpConnection::OK ? readWholeList(path.c_str(), loopbackAllowed)
                                                                         : nullptr);
    std::remove(path.c_str());
    bool ended;
    {
        std::lock_guard<std::mutex> guard(mutex);
        ended = stopped;
    }
    if (servers && !ended) {
        ServerListFile* file = new ServerListFile();
        file->servers = std::move(servers);
        file->loopbackAllowed = loopbackAllowed;
        queue->post(MSG_SERVER_LIST_FILE, file);
        line("Got server list.");
    } else if (!ended) {
        // Where the list could not be written (a link in the way, a full disk) is told first.
        if (result == zq_HttpConnection::NOT_SAVED && g_uiGateway)
            g_uiGateway->printLine("ERROR: couldn't save %s: %s", path.c_str(), http->get_save_trouble());
        line("Problem getting list.");
    }
    if (servers) servers->deleteAll();
    finish();
}

void ServerListFetch::finish() {
    std::lock_guard<std::mutex> guard(mutex);
    connection.reset();
    protocol.reset();
    running = false;
    idle.notify_all();
}

ExServerList* ServerListFetch::readWholeList(const char* path, bool loopbackAllowed) {
    zq_unix_file_class* opened = zq_open_file(path, ZQ_READ);
    if (!opened) return nullptr;
    // Read through a small window: the body is never held whole.
    zq_buffered_file_class file(opened, READ_WINDOW_BYTES, 0);
    int64_t length = file.size();
    if (length <= 0 || length > zq_HttpConnection::MAX_BODY_BYTES) return nullptr;
    return readRecords(&file, length, loopbackAllowed);
}

ExServerList* ServerListFetch::readWholeList(const char* bytes, int length, bool loopbackAllowed) {
    if (!bytes || length <= 0) return nullptr;
    zq_ram_file_class memory(const_cast<char*>(bytes), length, 0);
    return readRecords(&memory, length, loopbackAllowed);
}

ExServerList* ServerListFetch::readRecords(zq_file* in, int64_t length, bool loopbackAllowed) {
    std::unique_ptr<ExServerList> list(new ExServerList());
    // The record readers' complaints stay here: the one line is "Problem getting list.".
    MetaOutputCapture quiet;
    bool whole = false;
    try {
        std::set<std::pair<uint32_t, uint32_t>> kept;
        whole = in->read_8() == MetaList::DISK_MARKER;
        uint32_t count = whole ? in->read_32() : 0;
        // Each record is read, so that only a list whole from its first byte to
        // its last is taken, but kept only when a merge could take it.
        for (uint32_t i = 0; whole && i < count; i++) {
            std::unique_ptr<ExServer> record(new ExServer());
            whole = record->fromDisk(in);
            if (!whole || kept.size() >= static_cast<size_t>(ServerPool::MAX_SERVERS) ||
                !ServerPool::usableFromNetwork(record->ip, record->port, loopbackAllowed) ||
                !kept.insert({record->ip, record->port}).second)
                continue;
            list->add(record.release());
        }
        whole = whole && in->tell() == length;
    } catch (zq_err&) {
        whole = false;
    }
    if (whole) return list.release();
    list->deleteAll();
    return nullptr;
}

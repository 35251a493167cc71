#include "server/ServerListFetch.h"

#include <cstdio>
#include <vector>

#include "common/meta/MetaOutput.h"
#include "core/MessageQ.h"
#include "common/output/UIGateway.h"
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
    std::unique_ptr<ExServerList> servers(result == zq_HttpConnection::OK ? readWholeList(path.c_str()) : nullptr);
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

ExServerList* ServerListFetch::readWholeList(const char* path) {
    std::unique_ptr<zq_unix_file_class> file(zq_open_file(path, ZQ_READ));
    if (!file) return nullptr;
    std::vector<char> bytes;
    try {
        int64_t length = file->size();
        if (length <= 0 || length > zq_HttpConnection::MAX_BODY_BYTES) return nullptr;
        bytes.resize(static_cast<size_t>(length));
        file->readAll(bytes.data(), static_cast<int>(length));
    } catch (zq_err&) {
        return nullptr;
    }
    return readWholeList(bytes.data(), static_cast<int>(bytes.size()));
}

ExServerList* ServerListFetch::readWholeList(const char* bytes, int length) {
    if (!bytes || length <= 0) return nullptr;
    std::unique_ptr<ExServerList> list(new ExServerList());
    // The record readers' complaints stay here: the one line is "Problem getting list.".
    MetaOutputCapture quiet;
    bool whole = false;
    try {
        zq_ram_file_class memory(const_cast<char*>(bytes), length, 0);
        whole = list->fromDisk(&memory) && memory.tell() == length;
    } catch (zq_err&) {
        whole = false;
    }
    if (whole) return list.release();
    list->deleteAll();
    return nullptr;
}

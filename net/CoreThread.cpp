#include "net/CoreThread.h"

#include <memory>
#include <vector>

#include "common/strings/XMLStringTable.h"
#include "common/xml/XMLParser.h"
#include "net/ConnectPool.h"
#include "net/ProtocolHolder.h"
#include "net/STSocketPool.h"
#include "zqmin/file/zq_file.h"
#include "zqmin/fs/zq_fs.h"

#include "core/CoreOptions.h"
#include "core/Servant.h"
#include "common/output/UIGateway.h"

CoreThread::CoreThread() {}

CoreThread::~CoreThread() {}

void CoreThread::loadStringTable() {
    zq_str baseDir;
    zq_get_base_dir(baseDir);
    // Only this fixed piece is translated into the platform's form; the working
    // directory is taken as it is, whatever characters its name holds.
    char skins[32];
    zq_translate_path("\\skins\\default\\", skins, sizeof skins);
    zq_str path;
    path.format("%s%s%s", baseDir.c_str(), skins, "ui.xml");
    zq_unix_file_class* file = zq_open_file(path.c_str(), ZQ_READ);
    // Without the file the built-in English texts stay.
    if (!file) return;
    std::unique_ptr<zq_unix_file_class> closer(file);
    // A file larger than this is no user-interface text file; the cap also bounds
    // the memory its elements take (one heap object per element).
    const int64_t maxSize = 4 * 1024 * 1024;
    int64_t size = file->size();
    if (size <= 0 || size > maxSize) return;
    std::vector<char> text(static_cast<size_t>(size) + 1, 0);
    int64_t got = 0;
    while (got < size) {
        int n = file->read(text.data() + got, static_cast<int>(size - got));
        if (n <= 0) break;
        got += n;
    }
    text[static_cast<size_t>(got)] = 0;
    // The parsed document stays with the parser for lookups by key.
    g_xmlStringTable.load(g_xmlParser.parse(text.data()));
}

void CoreThread::start() {
    g_coreHandler.registerTypes(&g_messageQ);
    if (g_servant) g_servant->registerTypes(&g_messageQ);
    startTime.now();
    g_coreOptions.load();
    g_protocolHolder.install(g_coreOptions.getProxy());
    filter.load(g_coreOptions.getFiltersPath());
    socketPool = std::make_unique<STSocketPool>();
    connectPool = std::make_unique<ConnectPool>(socketPool.get());
    addTask(socketPool.get());
    addTask(&g_messageQ);
    // A posted message ends the pool's wait, so it is handled at once.
    STSocketPool* pool = socketPool.get();
    g_messageQ.setWakeUp([pool] { pool->wake(); });
    TaskThread::start();
    setPriority(3);
}

void CoreThread::stopThread() { Thread::stop(); }

void CoreThread::afterPass(bool worked) {
    if (!socketPool) TaskThread::afterPass(worked);
}

void CoreThread::stop() {
    g_messageQ.setWakeUp(nullptr);
    g_messageQ.discardPending();
    g_coreOptions.saveNow();
    // Waits until every connect thread has ended, so none touches the socket pool
    // after it is gone.
    connectPool.reset();
    socketPool.reset();
}

void CoreThread::reloadFilters() { filter.load(g_coreOptions.getFiltersPath()); }

int CoreThread::getConnectionCount() { return socketPool ? socketPool->getConnectionCount() : 0; }

void CoreThread::setUI(CoreUI* ui) { g_coreUI = ui; }

int64_t CoreThread::msSinceStart() { return zq_time::ms_since(zq_time(), startTime); }

void CoreHandler::registerTypes(MessageQ* queue) { queue->setHandler(this, MSG_RELOAD_FILTERS); }

void CoreHandler::handle(Message* message) {
    if (message->type == MSG_RELOAD_FILTERS) g_coreThread.reloadFilters();
}

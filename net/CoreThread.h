#pragma once
#include <memory>

#include "common/thread/Thread.h"
#include "core/FilterMaster.h"
#include "core/MessageQ.h"
#include "net/ConnectPool.h"
#include "net/STSocketPool.h"

class CoreUI;

// The core thread: runs every periodic job of the program and owns the word filter
// and the start time.
class CoreThread : public TaskThread {
public:
    CoreThread();
    ~CoreThread() override;

    void loadStringTable();
    void start() override;
    void stopThread();
    void stop();
    void reloadFilters();
    void saveFilters() {}
    int getConnectionCount();
    void setUI(CoreUI* ui);
    FilterMaster& getFilter() { return filter; }
    // The socket pool and the connect pool; null before start and after stop.
    STSocketPool* getSocketPool() { return socketPool.get(); }
    ConnectPool* getConnectPool() { return connectPool.get(); }
    // Milliseconds since the core started.
    int64_t msSinceStart();

protected:
    // No sleep between passes: the socket pool, first task of every pass, waits
    // until there is something to do.
    void afterPass(bool worked) override;

private:
    std::unique_ptr<STSocketPool> socketPool;
    std::unique_ptr<ConnectPool> connectPool;
    FilterMaster filter;
    zq_time startTime;
};

// Handles the core's own messages (reloading the word filter).
class CoreHandler : public MessageHandler {
public:
    void registerTypes(MessageQ* queue);
    void handle(Message* message) override;
};

extern CoreThread g_coreThread;
extern CoreHandler g_coreHandler;

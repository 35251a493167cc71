#pragma once
#include "common/list/LL.h"
#include "common/thread/Thread.h"

// The message codes shared by every subsystem.
enum MessageType {
    MSG_LOAD_SETTINGS = 0,
    MSG_SAVE_SETTINGS = 1,
    MSG_SERVER_CONNECT = 2,
    MSG_SERVER_DISCONNECT = 3,
    MSG_SERVER_NEXT = 4,
    MSG_SEARCH = 5,
    MSG_SEARCH_ALT = 6,
    MSG_SEARCH_MORE = 7,
    MSG_SEARCH_EXTEND = 8,
    MSG_SEARCH_EXTEND_ALT = 9,
    MSG_DOWNLOAD_START = 10,
    MSG_DOWNLOAD_END = 11,
    MSG_DOWNLOAD_PAUSE = 12,
    MSG_DOWNLOAD_RESUME = 13,
    MSG_DOWNLOAD_CANCEL = 14,
    MSG_SHARED_RESCAN = 16,
    MSG_PUBLISH = 17,
    MSG_SHARED_ADD = 18,
    // A record that has left the shared list; the core thread deletes it, so that
    // a record another thread took out is never freed under a core-thread reader.
    MSG_SHARED_RETIRE = 19,
    MSG_MESSAGE_SESSION = 22,
    MSG_CHECK_DISK = 23,
    MSG_SLOT_OFFER = 24,
    MSG_RELOAD_FILTERS = 25,
    MSG_SERVER_LIST_FILE = 26,
    MSG_COMMAND = 27,
    MSG_OPEN_DOOR = 28,
    MSG_TEMP_CHANGED = 29,
    MSG_SOURCE_ADD = 32,
    MSG_SOURCE_URL = 33,
    MSG_RERANK = 34,
    MSG_CONNECT_FAILED = 35,
};

struct Message {
    int type;
    void* data;
};

// A receiver of messages of the types it registered for; it owns their data.
class MessageHandler {
public:
    virtual void handle(Message* message) = 0;
    // A message that will never be handled (the program is stopping): frees the
    // data the handler would have owned. Data owned elsewhere is left alone.
    virtual void discard(Message* message) { (void)message; }

protected:
    ~MessageHandler() {}
};

// The program's one channel into the core thread: one message handled per pass.
class MessageQ : public TimeSliceTask {
public:
    static constexpr int HANDLER_SLOTS = 256;

    MessageQ();
    bool run(int elapsed) override;
    virtual ~MessageQ();

    void post(int type, void* data, bool urgent = false);
    void setHandler(MessageHandler* handler, int type);
    MessageHandler* getHandler(int type) const;
    int pending();
    // At shut-down, after the core thread has stopped: every message still
    // waiting goes to its handler's discard, so no owned data is lost track of.
    void discardPending();

private:
    LLsafe queue;
    MessageHandler* handlers[HANDLER_SLOTS];
};

extern MessageQ g_messageQ;

#pragma once
#include <functional>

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
    // A verified crumb found off the core thread, announced to uploads there.
    MSG_ANNOUNCE_CRUMB = 40,
    // The program is stopping: the upload slots end while their connections can
    // still carry the notices.
    MSG_UPLOADS_END = 41,
    // The hash thread's run has ended (data: the HashThread). It waits in the
    // bulk lane behind the run's MSG_SHARED_ADD, so its end is told once every
    // file of the run is in the shared list.
    MSG_SHARED_LOADED = 42,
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

// The program's one channel into the core thread. Typed commands and other
// messages form the main lane; bulk notifications (one per shared file, "publish
// again", "rerank again", ...) wait in a second lane that is served after it, so
// that a command never queues behind a flood of them. Each run handles the
// messages that were waiting when it began, up to MAX_PER_RUN of them or
// MAX_RUN_MS of handling, main lane first; a message posted by a handler waits
// for a later run.
class MessageQ : public TimeSliceTask {
public:
    static constexpr int HANDLER_SLOTS = 256;
    static constexpr int MAX_PER_RUN = 64;
    static constexpr int MAX_RUN_MS = 20;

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
    // Called (on the posting thread) after every post, and after a run that
    // left messages waiting: wakes the core thread from its wait. Empty: none.
    void setWakeUp(std::function<void()> wakeUp);
    // True for the types that wait in the bulk lane.
    static bool isBulk(int type);

private:
    // Takes the head of a lane and hands it to its handler; false when the lane
    // was empty.
    bool handleNext(LLsafe& lane, bool& handled);
    void wake();

    LLsafe queue;
    LLsafe bulk;
    MessageHandler* handlers[HANDLER_SLOTS];
    zq_mutex wakeMutex;
    std::function<void()> wakeUp;
};

extern MessageQ g_messageQ;

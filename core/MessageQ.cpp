#include "core/MessageQ.h"

#include <cxxabi.h>

#include <exception>
#include <memory>

#include "common/output/UIGateway.h"
#include "zqmin/error/zq_error.h"

MessageQ::MessageQ() {
    for (auto& h : handlers) h = nullptr;
}

MessageQ::~MessageQ() {
    for (LLsafe* lane : {&queue, &bulk}) {
        LLsafe::Guard guard(lane);
        for (LLNode* n = nullptr; void* m = guard.next(n);) delete static_cast<Message*>(m);
        guard.clear();
    }
}

bool MessageQ::isBulk(int type) {
    switch (type) {
    case MSG_SHARED_ADD:
    case MSG_SHARED_LOADED:
    case MSG_SHARED_RETIRE:
    case MSG_PUBLISH:
    case MSG_RERANK:
    case MSG_CHECK_DISK:
    case MSG_ANNOUNCE_CRUMB:
        return true;
    default:
        return false;
    }
}

void MessageQ::post(int type, void* data, bool urgent) {
    Message* m = new Message{type, data};
    LLsafe& lane = isBulk(type) ? bulk : queue;
    if (urgent)
        lane.prepend(m);
    else
        lane.append(m);
    wake();
}

void MessageQ::setWakeUp(std::function<void()> wake) {
    zq_mutex_guard guard(wakeMutex);
    wakeUp = std::move(wake);
}

void MessageQ::wake() {
    zq_mutex_guard guard(wakeMutex);
    if (wakeUp) wakeUp();
}

void MessageQ::setHandler(MessageHandler* handler, int type) {
    if (type >= 0 && type < HANDLER_SLOTS) handlers[type] = handler;
}

MessageHandler* MessageQ::getHandler(int type) const {
    return (type >= 0 && type < HANDLER_SLOTS) ? handlers[type] : nullptr;
}

void MessageQ::discardPending() {
    // Taken out under the lock, discarded outside it: a handler may post.
    LL waiting;
    for (LLsafe* lane : {&queue, &bulk}) {
        LLsafe::Guard guard(lane);
        for (LLNode* n = nullptr; void* m = guard.next(n);) waiting.append(m);
        guard.clear();
    }
    for (LLNode* n = nullptr; void* p = LL::nextElement(&waiting, n);) {
        Message* m = static_cast<Message*>(p);
        if (MessageHandler* h = getHandler(m->type)) h->discard(m);
        delete m;
    }
    waiting.clear();
}

int MessageQ::pending() { return queue.count() + bulk.count(); }

bool MessageQ::handleNext(LLsafe& lane, bool& handled) {
    // Out of the queue before its handler runs: whatever the handler does or
    // throws, the message is handled once and never blocks the ones behind it.
    std::unique_ptr<Message> m(static_cast<Message*>(lane.removeAt(0)));
    if (!m) return false;
    MessageHandler* h = getHandler(m->type);
    if (!h) {
        if (g_uiGateway) g_uiGateway->verbosePrint("Message Handler not found: %d\n", m->type);
        return true;
    }
    handled = true;
    try {
        h->handle(m.get());
    } catch (abi::__forced_unwind&) {
        throw;
    } catch (const zq_err& e) {
        if (g_uiGateway) g_uiGateway->verbosePrint("Message %d failed: %s\n", m->type, e.message());
    } catch (const std::exception& e) {
        if (g_uiGateway) g_uiGateway->verbosePrint("Message %d failed: %s\n", m->type, e.what());
    } catch (...) {
        if (g_uiGateway) g_uiGateway->verbosePrint("Message %d failed\n", m->type);
    }
    return true;
}

bool MessageQ::run(int) {
    // Only what waits now: a handler that posts (even its own type) is answered
    // in a later run.
    int mainLeft = queue.count(), bulkLeft = bulk.count();
    if (mainLeft + bulkLeft == 0) return false;
    int64_t start = zq_now_ms();
    bool handled = false;
    for (int taken = 0; taken < MAX_PER_RUN && mainLeft + bulkLeft > 0; taken++) {
        if (taken > 0 && zq_now_ms() - start >= MAX_RUN_MS) break;
        // Main lane first; a message posted urgently during the run is the next
        // one there, in place of one that was counted.
        bool fromMain = mainLeft > 0;
        if (!handleNext(fromMain ? queue : bulk, handled)) {
            (fromMain ? mainLeft : bulkLeft) = 0;
            continue;
        }
        (fromMain ? mainLeft : bulkLeft)--;
    }
    // More waiting: the core thread must not sleep before the next run.
    if (pending() > 0) wake();
    return handled;
}

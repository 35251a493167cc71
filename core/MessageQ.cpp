#include "core/MessageQ.h"

#include <exception>

#include "core/UIGateway.h"
#include "zqmin/error/zq_error.h"

MessageQ::MessageQ() {
    for (auto& h : handlers) h = nullptr;
}

MessageQ::~MessageQ() {
    queue.lock();
    for (LLNode* n = nullptr; void* m = LL::nextElement(&queue, n);) delete static_cast<Message*>(m);
    queue.removeAll();
    queue.unlock();
}

void MessageQ::post(int type, void* data, bool urgent) {
    Message* m = new Message{type, data};
    if (urgent)
        queue.prepend(m);
    else
        queue.append(m);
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
    queue.lock();
    for (LLNode* n = nullptr; void* m = LL::nextElement(&queue, n);) waiting.append(m);
    queue.removeAll();
    queue.unlock();
    for (LLNode* n = nullptr; void* p = LL::nextElement(&waiting, n);) {
        Message* m = static_cast<Message*>(p);
        if (MessageHandler* h = getHandler(m->type)) h->discard(m);
        delete m;
    }
    waiting.clear();
}

int MessageQ::pending() { return queue.count(); }

bool MessageQ::run(int) {
    Message* m = static_cast<Message*>(queue.get(0));
    if (!m) return false;
    bool handled = false;
    if (MessageHandler* h = getHandler(m->type)) {
        // A failing handler loses its message, not the core thread: otherwise the
        // same message would stay at the head and fail on every pass.
        try {
            h->handle(m);
        } catch (const zq_err& e) {
            if (g_uiGateway) g_uiGateway->verbosePrint("Message %d failed: %s\n", m->type, e.message());
        } catch (const std::exception& e) {
            if (g_uiGateway) g_uiGateway->verbosePrint("Message %d failed: %s\n", m->type, e.what());
        }
        handled = true;
    } else if (g_uiGateway) {
        g_uiGateway->verbosePrint("Message Handler not found: %d\n", m->type);
    }
    queue.remove(m);
    delete m;
    return handled;
}

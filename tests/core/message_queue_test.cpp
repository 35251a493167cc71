#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/MessageQ.h"
#include "tests/core/capture_ui.h"
#include "zqmin/error/zq_error.h"

namespace {

struct Recorder : MessageHandler {
    std::vector<int> seen;
    MessageQ* queue = nullptr;
    bool repost = false;
    bool fail = false;
    void handle(Message* m) override {
        seen.push_back(static_cast<int>(reinterpret_cast<intptr_t>(m->data)));
        if (repost) {
            repost = false;
            queue->post(m->type, reinterpret_cast<void*>(intptr_t{99}));
        }
        if (fail) throw zq_err(zq_str("handler failed"));
    }
};

void* tag(int n) { return reinterpret_cast<void*>(intptr_t{n}); }

}  // namespace

TEST(MessageQ, WaitingMessagesAreHandledInOneRunInOrderWithUrgentFirst) {
    MessageQ q;
    Recorder r;
    q.setHandler(&r, MSG_COMMAND);
    q.post(MSG_COMMAND, tag(1));
    q.post(MSG_COMMAND, tag(2));
    q.post(MSG_COMMAND, tag(3), true);
    q.post(MSG_COMMAND, tag(4));
    EXPECT_TRUE(q.run(0));
    EXPECT_EQ(r.seen, (std::vector<int>{3, 1, 2, 4}));
    EXPECT_FALSE(q.run(0));
}

// A long backlog is worked off a bounded number at a time, so the rest of the
// core pass (the sockets) still comes round between runs.
TEST(MessageQ, ARunHandlesAtMostItsShare) {
    MessageQ q;
    Recorder r;
    q.setHandler(&r, MSG_SHARED_ADD);
    const int total = MessageQ::MAX_PER_RUN * 2 + 5;
    for (int i = 1; i <= total; i++) q.post(MSG_SHARED_ADD, tag(i));
    EXPECT_TRUE(q.run(0));
    EXPECT_EQ(r.seen.size(), static_cast<size_t>(MessageQ::MAX_PER_RUN));
    int runs = 1;
    while (q.run(0)) runs++;
    EXPECT_EQ(runs, 3);
    ASSERT_EQ(r.seen.size(), static_cast<size_t>(total));
    for (int i = 0; i < total; i++) EXPECT_EQ(r.seen[static_cast<size_t>(i)], i + 1);
}

// Slow handlers end a run early: the time share counts as well as the number.
TEST(MessageQ, SlowHandlersEndTheRunEarly) {
    struct Slow : MessageHandler {
        int seen = 0;
        void handle(Message*) override {
            seen++;
            zq_sleep_ms(MessageQ::MAX_RUN_MS * 3 / 4);
        }
    } slow;
    MessageQ q;
    q.setHandler(&slow, MSG_SHARED_ADD);
    for (int i = 0; i < 6; i++) q.post(MSG_SHARED_ADD, tag(i));
    EXPECT_TRUE(q.run(0));
    EXPECT_GE(slow.seen, 1);
    EXPECT_LE(slow.seen, 2);
    while (q.run(0)) {
    }
    EXPECT_EQ(slow.seen, 6);
}

// A typed command is answered before the bulk notifications that were posted
// ahead of it (a hash pass posts one per shared file); among themselves both
// lanes keep their order.
TEST(MessageQ, TypedCommandsGoAheadOfBulkNotifications) {
    struct Log : MessageHandler {
        std::vector<std::string> seen;
        void handle(Message* m) override {
            seen.push_back(std::to_string(m->type) + ":" + std::to_string(reinterpret_cast<intptr_t>(m->data)));
        }
    } log;
    MessageQ q;
    for (int type : {MSG_SHARED_ADD, MSG_PUBLISH, MSG_RERANK, MSG_COMMAND, MSG_DOWNLOAD_START}) q.setHandler(&log, type);
    const int flood = MessageQ::MAX_PER_RUN * 3;
    for (int i = 1; i <= flood; i++) q.post(MSG_SHARED_ADD, tag(i));
    q.post(MSG_PUBLISH, tag(0));
    q.post(MSG_COMMAND, tag(1));
    q.post(MSG_RERANK, tag(0));
    q.post(MSG_DOWNLOAD_START, tag(2));
    q.post(MSG_COMMAND, tag(3));
    EXPECT_TRUE(q.run(0));
    std::vector<std::string> first(log.seen.begin(), log.seen.begin() + 3);
    std::string c = std::to_string(MSG_COMMAND) + ":", d = std::to_string(MSG_DOWNLOAD_START) + ":";
    EXPECT_EQ(first, (std::vector<std::string>{c + "1", d + "2", c + "3"}));
    while (q.run(0)) {
    }
    ASSERT_EQ(log.seen.size(), static_cast<size_t>(flood + 5));
    std::string add = std::to_string(MSG_SHARED_ADD) + ":";
    for (int i = 1; i <= flood; i++) EXPECT_EQ(log.seen[static_cast<size_t>(i + 2)], add + std::to_string(i));
    EXPECT_EQ(log.seen[static_cast<size_t>(flood + 3)], std::to_string(MSG_PUBLISH) + ":0");
    EXPECT_EQ(log.seen[static_cast<size_t>(flood + 4)], std::to_string(MSG_RERANK) + ":0");
}

// Every post wakes the core thread's wait; a run that leaves messages behind
// wakes it again, so that it does not sleep on a backlog.
TEST(MessageQ, PostsAndLeftoversWakeTheCoreThread) {
    MessageQ q;
    Recorder r;
    q.setHandler(&r, MSG_SHARED_ADD);
    std::atomic<int> wakes{0};
    q.setWakeUp([&] { wakes++; });
    q.post(MSG_SHARED_ADD, tag(1));
    EXPECT_EQ(wakes.load(), 1);
    EXPECT_TRUE(q.run(0));
    EXPECT_EQ(wakes.load(), 1);  // nothing left: no wake
    for (int i = 0; i < MessageQ::MAX_PER_RUN + 1; i++) q.post(MSG_SHARED_ADD, tag(2));
    wakes = 0;
    EXPECT_TRUE(q.run(0));
    EXPECT_EQ(wakes.load(), 1);
    q.setWakeUp(nullptr);
    q.post(MSG_SHARED_ADD, tag(3));
    EXPECT_EQ(wakes.load(), 1);
}

TEST(MessageQ, AHandlerPostingItsOwnTypeIsHandledInALaterPass) {
    MessageQ q;
    Recorder r;
    r.queue = &q;
    r.repost = true;
    q.setHandler(&r, MSG_RERANK);
    q.post(MSG_RERANK, tag(1));
    EXPECT_TRUE(q.run(0));
    EXPECT_EQ(r.seen, (std::vector<int>{1}));
    EXPECT_TRUE(q.run(0));
    EXPECT_EQ(r.seen, (std::vector<int>{1, 99}));
    EXPECT_FALSE(q.run(0));
}

TEST(MessageQ, MessagesWithoutAHandlerAreDropped) {
    MessageQ q;
    q.post(15, tag(7));
    EXPECT_EQ(q.pending(), 1);
    EXPECT_FALSE(q.run(0));
    EXPECT_EQ(q.pending(), 0);
}

// Whatever a handler throws, it loses only its own message: the next one is
// handled and nothing stays at the head of the queue.
TEST(MessageQ, AFailingHandlerLosesOnlyItsMessage) {
    struct Thrower : MessageHandler {
        std::vector<int> seen;
        void handle(Message* m) override {
            int n = static_cast<int>(reinterpret_cast<intptr_t>(m->data));
            seen.push_back(n);
            if (n == 1) throw zq_err(zq_str("handler failed"));
            if (n == 2) throw std::runtime_error("handler failed");
            if (n == 3) throw 42;
        }
    } r;
    CaptureUI ui;
    MessageQ q;
    q.setHandler(&r, MSG_PUBLISH);
    for (int i = 1; i <= 4; i++) q.post(MSG_PUBLISH, tag(i));
    EXPECT_TRUE(q.run(0));
    EXPECT_EQ(r.seen, (std::vector<int>{1, 2, 3, 4}));
    EXPECT_EQ(q.pending(), 0);
    EXPECT_FALSE(q.run(0));
    EXPECT_EQ(ui.verbose, "Message 17 failed: handler failed\nMessage 17 failed: handler failed\nMessage 17 failed\n");
}

TEST(MessageQ, PostingFromManyThreadsLosesNothing) {
    MessageQ q;
    Recorder r;
    q.setHandler(&r, MSG_COMMAND);
    struct Ctx { MessageQ* q; int base; };
    constexpr int kThreads = 4, kEach = 500;
    Ctx ctx[kThreads];
    for (int t = 0; t < kThreads; ++t) {
        ctx[t] = {&q, t * kEach};
        zq_add_thread([](void* p) {
            Ctx* c = static_cast<Ctx*>(p);
            for (int i = 0; i < kEach; ++i) c->q->post(MSG_COMMAND, tag(c->base + i + 1));
        }, 0, &ctx[t]);
    }
    zq_wait_all_threads();
    while (q.run(0)) {
    }
    ASSERT_EQ(r.seen.size(), size_t{kThreads * kEach});
    // Each poster's messages keep their order.
    std::vector<int> last(kThreads, 0);
    for (int v : r.seen) {
        int t = (v - 1) / kEach;
        EXPECT_GT(v, last[t]);
        last[t] = v;
    }
}

TEST(MessageQ, PendingMessagesAreDiscardedThroughTheirHandlersAtShutDown) {
    // A handler that owns its messages' data frees it in discard; a type with no
    // handler is dropped without touching its data.
    struct Owner : MessageHandler {
        std::vector<int> discarded;
        void handle(Message*) override {}
        void discard(Message* m) override {
            int* owned = static_cast<int*>(m->data);
            discarded.push_back(*owned);
            delete owned;
        }
    };
    MessageQ q;
    Owner owner;
    q.setHandler(&owner, MSG_SHARED_ADD);
    q.post(MSG_SHARED_ADD, new int(1));
    q.post(MSG_RERANK, tag(5));
    q.post(MSG_SHARED_ADD, new int(2), true);
    q.discardPending();
    EXPECT_EQ(owner.discarded, (std::vector<int>{2, 1}));
    EXPECT_EQ(q.pending(), 0);
    EXPECT_FALSE(q.run(0));
}

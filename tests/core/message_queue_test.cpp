#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/MessageQ.h"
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

TEST(MessageQ, OneMessagePerPassInOrderWithUrgentFirst) {
    MessageQ q;
    Recorder r;
    q.setHandler(&r, MSG_COMMAND);
    q.post(MSG_COMMAND, tag(1));
    q.post(MSG_COMMAND, tag(2));
    q.post(MSG_COMMAND, tag(3), true);
    q.post(MSG_COMMAND, tag(4));
    std::vector<std::vector<int>> afterEachPass;
    for (int pass = 0; pass < 5; ++pass) {
        bool worked = q.run(0);
        EXPECT_EQ(worked, pass < 4);
        afterEachPass.push_back(r.seen);
    }
    EXPECT_EQ(afterEachPass[0], (std::vector<int>{3}));
    EXPECT_EQ(afterEachPass[1], (std::vector<int>{3, 1}));
    EXPECT_EQ(r.seen, (std::vector<int>{3, 1, 2, 4}));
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

TEST(MessageQ, AFailingHandlerLosesOnlyItsMessage) {
    MessageQ q;
    Recorder r;
    r.fail = true;
    q.setHandler(&r, MSG_PUBLISH);
    q.post(MSG_PUBLISH, tag(1));
    q.post(MSG_PUBLISH, tag(2));
    EXPECT_TRUE(q.run(0));
    EXPECT_TRUE(q.run(0));
    EXPECT_EQ(r.seen, (std::vector<int>{1, 2}));
    EXPECT_EQ(q.pending(), 0);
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

#pragma once
#include <gtest/gtest.h>

#include "core/MessageQ.h"
#include "transfer/TransferHandler.h"


// No core thread runs the program's message queue in these tests: the crumb
// announcements that downloads post to it get their handler (a test that runs
// the queue hands them on and frees them), and what is left when the tests end
// is discarded through it.
class DiscardGlobalQueue : public ::testing::Environment {
public:
    void SetUp() override {
        if (!g_messageQ.getHandler(MSG_ANNOUNCE_CRUMB)) g_messageQ.setHandler(&g_transferHandler, MSG_ANNOUNCE_CRUMB);
    }
    void TearDown() override { g_messageQ.discardPending(); }
};

inline ::testing::Environment* const discardGlobalQueue = ::testing::AddGlobalTestEnvironment(new DiscardGlobalQueue);


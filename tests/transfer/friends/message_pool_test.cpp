// Private messages: which senders are heard under "pmAllow", sessions found by
// hash or by address, and a session's state as its partner connects, goes,
// cannot be reached or refuses.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "download/peer/PeerOpcode.h"
#include "friend_test_support.h"
#include "transfer/FriendList.h"
#include "transfer/MessagePool.h"
#include "transfer/TransferOptions.h"

namespace {

// Shared state for the message tests. Members are built in the order written and destroyed in
// reverse, so the message pool goes before PoolSetting takes the sockets from the client pool, and
// EventUI then puts the earlier transfer UI back.
class MessagePoolTest : public ::testing::Test {
protected:
    // The option is process-wide, so the value found here is put back in TearDown; otherwise the
    // last value a test sets would leak into later tests.
    void SetUp() override { saved = g_transferOptions.getPmAllow(); }
    void TearDown() override {
        g_transferOptions.setPmAllow(saved);
        g_friendList.clear();
    }
    int saved = 0;
    CaptureUI ui;
    EventUI events;
    PoolSetting pool;
    MessagePool messages;
};

}  // namespace

TEST_F(MessagePoolTest, PmAllowDecidesWhoIsHeard) {
    struct Case {
        int allow;
        bool isFriend;
        bool hasSession;
        bool heard;
    };
    // The columns are the option value, friend, open session and heard. Values 0 and 3 let a
    // stranger through, 1 needs a friend or an open session, and under 2 being a friend is not
    // enough but an open session is.
    const Case cases[] = {
        {0, false, false, true}, {1, false, false, false}, {1, true, false, true},  {1, false, true, true},
        {2, true, false, false}, {2, false, true, true},   {3, false, false, true},
    };
    int row = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(row);
        // A new pool for each row, so a session from an earlier row cannot let this sender in. The
        // name hides the fixture's PoolSetting member, which stays in force.
        MessagePool pool;
        g_friendList.clear();
        g_transferOptions.setPmAllow(c.allow);
        // The increment happens here, so the next line already sees the new row: the first sender
        // gets hash bytes from 0x10 and ID 0x0300007F, the second from 0x11 and 0x0400007F. No two
        // rows share a user.
        unsigned char hashByte = static_cast<unsigned char>(0x10 + row++);
        UserPeer sender(0x0200007F + (static_cast<uint32_t>(row) << 24), 4662, "kim", hashByte);
        g_clientPool.addPeer(&sender);
        if (c.isFriend) g_friendList.addFriend(sender.getUser());
        if (c.hasSession) pool.openSession(sender.getUser());
        // Opening a session above may itself report events; they are dropped so that only those of
        // gotMessage are compared.
        events.events.clear();
        EXPECT_EQ(pool.gotMessage(sender.getUser(), "hello"), c.heard);
        // The condition groups as (heard or hasSession) ? 1 : 0. A heard stranger gets a new
        // session, an existing session is reused, and a refused sender leaves none behind.
        EXPECT_EQ(pool.count(), c.heard || c.hasSession ? 1 : 0);
        if (c.heard) {
            EXPECT_EQ(events.events, std::vector<std::string>{"message kim: hello"});
            // Sessions are numbered from 1.
            EXPECT_EQ(pool.sessionAt(1)->getState(), MessageSession::CONNECTED);
            EXPECT_EQ(pool.sessionAt(1)->getConnection(), &sender);
        } else {
            EXPECT_TRUE(events.events.empty());
        }
    }
}

TEST_F(MessagePoolTest, TheSameSenderKeepsItsSessionAndItsReference) {
    UserPeer sender(0x0200007F, 4662, "lee", 0x20);
    g_clientPool.addPeer(&sender);
    ASSERT_TRUE(messages.gotMessage(sender.getUser(), "one"));
    ASSERT_TRUE(messages.gotMessage(sender.getUser(), "two"));
    EXPECT_EQ(messages.count(), 1);
    // The second message must not take another reference, or the peer would outlive its one
    // session.
    EXPECT_EQ(sender.getRefCount(), 1);
    // Empties the queue first, so the opcode list below holds just what send produced.
    sender.clearSent();
    EXPECT_TRUE(messages.sessionAt(1)->send("back"));
    EXPECT_EQ(sender.opcodes(), std::vector<int>{ICLT_MESSAGE});
    // The connection goes: the session is disconnected and sends nothing.
    events.events.clear();
    messages.peerGone(&sender);
    EXPECT_EQ(messages.sessionAt(1)->getState(), MessageSession::DISCONNECTED);
    EXPECT_EQ(messages.sessionAt(1)->getConnection(), nullptr);
    EXPECT_FALSE(messages.sessionAt(1)->send("lost"));
    // The number in the event is the state, here 4 for DISCONNECTED.
    EXPECT_EQ(events.events, std::vector<std::string>{"session lee 4"});
    sender.release("the session's, given up with the connection");
}

TEST_F(MessagePoolTest, SessionsAreFoundByHashOrByAddressWithoutOne) {
    UserMeta hashed = userOf(0x0200007F, 4662, "a", 0x30);
    UserMeta bare = userOf(0x0300007F, 4663, "b");
    AnsweringGateway gateway;
    MessageSession* first = messages.openSession(&hashed);
    MessageSession* second = messages.openSession(&bare);
    ASSERT_NE(first, second);

    // Same hash but another ID and port: the hash alone decides, so a user who changed address
    // keeps the session.
    UserMeta movedHashed = userOf(0x0900007F, 1, "a", 0x30);
    EXPECT_EQ(messages.findSession(&movedHashed), first);
    // Without a hash, ID and port together identify the user and the name plays no part. The next
    // record differs only in its port and finds nothing.
    UserMeta sameAddress = userOf(0x0300007F, 4663, "b2");
    EXPECT_EQ(messages.findSession(&sameAddress), second);
    UserMeta otherPort = userOf(0x0300007F, 4664, "b3");
    EXPECT_EQ(messages.findSession(&otherPort), nullptr);
    EXPECT_EQ(messages.openSession(&sameAddress), second);
    EXPECT_EQ(messages.count(), 2);
}

TEST_F(MessagePoolTest, AWaitingSessionAdoptsItsPartnersConnection) {
    AnsweringGateway gateway;
    // 0x42 is a low ID, so opening the session asks the gateway for a callback instead of
    // dialling; its answer of true leaves the session CONNECTING.
    UserMeta low = userOf(0x42, 4662, "mia", 0x40);
    low.serverIp = 0x0A0B0C0D;
    low.serverPort = 4661;
    MessageSession* session = messages.openSession(&low);
    EXPECT_EQ(session->getState(), MessageSession::CONNECTING);
    EXPECT_EQ(gateway.asked, 1);

    // Another user, and one that sends no hash, are not taken.
    UserPeer other(0x43, 4662, "other", 0x50);
    // The server address is made equal to the waiting user's, so only the ID and the hash tell the
    // two apart.
    other.getUser()->serverIp = 0x0A0B0C0D;
    other.getUser()->serverPort = 4661;
    messages.newPeer(&other);
    UserPeer hashless(0x0800007F, 4662, "nohash");
    messages.newPeer(&hashless);
    EXPECT_EQ(session->getState(), MessageSession::CONNECTING);

    // Same hash as the waiting user, but a high ID and another name, so the match can come from
    // the hash only.
    UserPeer partner(0x0900007F, 4662, "mia2", 0x40);
    events.events.clear();
    messages.newPeer(&partner);
    EXPECT_EQ(session->getState(), MessageSession::CONNECTED);
    EXPECT_EQ(session->getConnection(), &partner);
    EXPECT_EQ(partner.getRefCount(), 1);
    // The session takes over the partner's record, and does so before reporting, since the event
    // below already carries the new name.
    EXPECT_STREQ(session->getUser()->getName(), "mia2");
    EXPECT_EQ(events.events, std::vector<std::string>{"session mia2 0"});
    // Connected sessions ignore later arrivals.
    UserPeer again(0x0A00007F, 4662, "mia3", 0x40);
    messages.newPeer(&again);
    EXPECT_EQ(session->getConnection(), &partner);
    messages.peerGone(&partner);
    partner.release("test");
}

TEST_F(MessagePoolTest, FailuresAndRefusalsEndTheWait) {
    AnsweringGateway gateway;
    UserMeta high = userOf(0x0200007F, 4662, "ned", 0x60);
    g_coreOptions.setOwnId(0x0100007F);
    // A high-ID user is dialled; the attempt is under way.
    UserMeta low = userOf(0x44, 4662, "olga", 0x70);
    low.serverIp = 0x0A0B0C0D;
    MessageSession* waiting = messages.openSession(&low);
    ASSERT_EQ(waiting->getState(), MessageSession::CONNECTING);

    events.events.clear();
    // The failed callback is matched by server IP and client ID, the failed connection below by
    // client ID and port. Each reports state 3, even though the second changes nothing.
    messages.callbackFailed(0x0A0B0C0D, 0x44);
    EXPECT_EQ(waiting->getState(), MessageSession::CANNOT_CONNECT);
    messages.connectFailed(0x44, 4662);
    EXPECT_EQ(events.events, (std::vector<std::string>{"session olga 3", "session olga 3"}));

    // A partner that refuses: state 3 and the refusal as a message.
    UserPeer peer(0x0200007F, 4662, "ned", 0x60);
    // The peer is already in the client pool with the hash and address of the user, so openSession
    // takes it at once and never waits.
    g_clientPool.addPeer(&peer);
    MessageSession* talking = messages.openSession(&high);
    ASSERT_EQ(talking->getState(), MessageSession::CONNECTED);
    // A failed attempt elsewhere does not end a live conversation.
    messages.connectFailed(0x0200007F, 4662);
    EXPECT_EQ(talking->getState(), MessageSession::CONNECTED);
    events.events.clear();
    messages.refusedCall(peer.getUser());
    EXPECT_EQ(talking->getState(), MessageSession::CANNOT_CONNECT);
    // The order matters: the refusal text is reported before the state change.
    EXPECT_EQ(events.events, (std::vector<std::string>{"message ned: Is not accepting calls.", "session ned 3"}));
    EXPECT_FALSE(talking->send("x"));
    // Reopening brings it back.
    messages.openSession(&high);
    EXPECT_EQ(talking->getState(), MessageSession::CONNECTED);
    messages.peerGone(&peer);
    peer.release("test");
}

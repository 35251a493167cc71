/*
 * Passes what a source asks or reports on to the core's global objects; the only state kept here
 * is the queue for slot offers.
 */
#include "download/CoreSourceContext.h"

#include "core/CoreOptions.h"
#include "core/CoreThread.h"
#include "core/MessageQ.h"
#include "download/DLPool.h"

bool CoreSourceContext::roomToConnect() {
    // With a maximum of 50, a count of 51 still leaves room and 52 does not.
    return roomFor(g_coreThread.getConnectionCount(), g_coreOptions.getMaxConnections());
}

void CoreSourceContext::noteConnectStart() { g_dlPool.noteConnectStart(); }

ConnectResult CoreSourceContext::connectToUser(UserMeta* user, Peer** out) {
    // A connection a source opens closes once no state holds it.
    return g_clientPool.connectToUser(user, out, false);
}

void CoreSourceContext::transferStarted() { g_dlPool.transferStarted(); }

void CoreSourceContext::transferEnded() { g_dlPool.transferEnded(); }

void CoreSourceContext::offerSlot(Peer* peer) {
    if (!peer) return;
    (queue ? queue : &g_messageQ)->post(MSG_SLOT_OFFER, peer);
}

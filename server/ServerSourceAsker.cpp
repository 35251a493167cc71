/*
 * Walks the server list with a cursor and stops at the first ExServer whose askSources returns
 * true.
 */
#include "server/ServerSourceAsker.h"

#include "server/ExServer.h"
#include "server/ServerList.h"
#include "server/SourceRequestSender.h"
#include "zqmin/threads/linux/zq_threads.h"

ServerSourceAsker::ServerSourceAsker(ServerList& servers, SourceRequestSender& sender)
    : servers(servers), sender(sender) {}

ServerSourceAsker::~ServerSourceAsker() {}

void ServerSourceAsker::askSources(const UniqueID& fileHash) {
    if (!sender.hasSession()) return;
    // Keeps the list locked until this method returns, so the cursor stays valid while a server is
    // being asked.
    LLsafe::Guard list(servers.getList());
    LLNode* cursor = nullptr;
    while (void* element = list.next(cursor)) {
        // Only the pool's own entries remember what they were asked.
        ExServer* server = dynamic_cast<ExServer*>(static_cast<Meta*>(element));
        if (server && server->askSources(fileHash, sender)) return;
    }
}

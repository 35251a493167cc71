/*
 * Turns the index-server side's queued messages into calls on the pool and the gateway.
 * Registering makes this object the receiver of the listed types; handling runs one message and
 * settles what its data owns, while discarding does only that settling for messages that will not
 * run. With no pool the data is still freed.
 */
#include "server/ServerHandler.h"

#include "server/IpPort.h"
#include "server/Search.h"
#include "server/ServerGateway.h"
#include "server/ServerListFile.h"
#include "server/ServerPool.h"
#include "server/ServerUI.h"
#include "zqmin/string/zq_str.h"

void ServerHandler::registerTypes(MessageQ* queue) {
    // A type that handle gains must be listed here too, and in discard when its data owns
    // something.
    for (int type : {MSG_SERVER_CONNECT, MSG_SERVER_DISCONNECT, MSG_SERVER_NEXT, MSG_SEARCH, MSG_SEARCH_ALT,
                     MSG_SEARCH_MORE, MSG_SEARCH_EXTEND_ALT, MSG_SEARCH_EXTEND, MSG_PUBLISH, MSG_SERVER_LIST_FILE})
        queue->setHandler(this, type);
}

void ServerHandler::handle(Message* message) {
    ServerPool* pool = gateway.getPool();
    switch (message->type) {
    case MSG_SERVER_CONNECT: {
        IpPort* address = static_cast<IpPort*>(message->data);
        if (pool) pool->connect(address);
        else delete address;
        break;
    }
    case MSG_SERVER_DISCONNECT:
        if (pool) pool->disconnect();
        break;
    case MSG_SERVER_NEXT:
        if (pool) pool->tryNext();
        break;
    case MSG_SEARCH:
    case MSG_SEARCH_ALT:
    case MSG_SEARCH_EXTEND:
    case MSG_SEARCH_EXTEND_ALT: {
        Search* search = static_cast<Search*>(message->data);
        if (pool) {
            // True for the plain types and false for the _ALT ones: MSG_SEARCH_EXTEND_ALT becomes
            // extendSearch(search, false).
            bool firstKind = message->type == MSG_SEARCH || message->type == MSG_SEARCH_EXTEND;
            if (message->type == MSG_SEARCH || message->type == MSG_SEARCH_ALT) pool->search(search, firstKind);
            else pool->extendSearch(search, firstKind);
        }
        // The message's reference.
        if (search) search->release();
        break;
    }
    case MSG_SEARCH_MORE:
        if (pool) pool->moreResults();
        break;
    case MSG_PUBLISH:
        gateway.publishFiles();
        break;
    case MSG_SERVER_LIST_FILE: {
        ServerListFile* file = static_cast<ServerListFile*>(message->data);
        // Records already read are merged as they are; only a message without them has its file
        // read by path.
        if (pool && file && file->servers) pool->mergeServers(*file->servers, file->loopbackAllowed);
        else if (pool && file) pool->mergeServerList(file->path.c_str(), file->loopbackAllowed);
        if (g_serverUI) g_serverUI->serverListChanged();
        delete file;
        break;
    }
    default:
        break;
    }
}

// Keep in step with handle: a type whose data is freed, released or handed on there needs its case
// here.
void ServerHandler::discard(Message* message) {
    switch (message->type) {
    case MSG_SERVER_CONNECT: delete static_cast<IpPort*>(message->data); break;
    case MSG_SEARCH:
    case MSG_SEARCH_ALT:
    case MSG_SEARCH_EXTEND:
    case MSG_SEARCH_EXTEND_ALT:
        if (Search* search = static_cast<Search*>(message->data)) search->release();
        break;
    case MSG_SERVER_LIST_FILE: delete static_cast<ServerListFile*>(message->data); break;
    default: break;
    }
}

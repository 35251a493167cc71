/*
 * Keeps index servers as records found by IP and port. Of the two ways of adding, one leaves a
 * listed entry alone and the other overwrites its content. Both hold the list's lock from the
 * lookup to the end of the change, so two threads cannot each add the same address.
 */
#include "server/ServerList.h"
#include "server/ServerMeta.h"

namespace {

// Elements are stored as Meta pointers, so the void pointer goes back to Meta first; a record of
// another kind gives null.
ServerMeta* serverOf(void* element) { return dynamic_cast<ServerMeta*>(static_cast<Meta*>(element)); }

}  // namespace

ServerList::ServerList() {}

ServerList::~ServerList() {}

Meta* ServerList::newElement() { return new ServerMeta(); }

void ServerList::copyRecord(Meta* copy, Meta* original) {
    ServerMeta* server = serverOf(copy);
    ServerMeta* source = serverOf(original);
    if (server && source) server->assign(source);
    else copy->copyFrom(original);
}

ServerMeta* ServerList::findByAddress(uint32_t ip, uint32_t port) {
    LL* list = records.heldList();
    LLNode* cursor = nullptr;
    while (void* element = LL::nextElement(list, cursor)) {
        ServerMeta* server = serverOf(element);
        if (server && server->ip == ip && server->port == port) return server;
    }
    return nullptr;
}

bool ServerList::addUnique(ServerMeta* entry) {
    if (!entry) return true;
    LLsafe::Guard guard(records);
    if (findByAddress(entry->ip, entry->port)) return true;
    guard.add(entry);
    return false;
}

void ServerList::addOrUpdate(ServerMeta* record) {
    if (!record || record->ip == 0) return;
    LLsafe::Guard guard(records);
    LLNode* cursor = nullptr;
    while (void* element = guard.next(cursor)) {
        ServerMeta* server = serverOf(element);
        if (server && server->sameAddress(record)) {
            server->assign(record);
            return;
        }
    }
    // Made by the list's own factory, so every entry is of the list's kind.
    Meta* made = newElement();
    ServerMeta* copy = serverOf(made);
    // The factory is virtual, so a derived list may make another kind, which is freed and not
    // added.
    if (!copy) {
        delete made;
        return;
    }
    copy->assign(record);
    guard.add(copy);
}

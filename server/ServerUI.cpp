/*
 * Gives the events their default behaviour: those that carry only values are ignored, and those
 * that hand over records free them, so an interface can leave out what it does not show.
 */
#include "server/ServerUI.h"

#include "common/records/FileList.h"
#include "common/records/FileMeta.h"
#include "common/records/UserList.h"

PublishedPointer<ServerUI> g_serverUI;

void ServerUI::connected(const char*) {}

void ServerUI::disconnected() {}

void ServerUI::serverListChanged() {}

void ServerUI::serverStatus(uint32_t, uint32_t) {}

void ServerUI::searchExtended(const char*) {}

void ServerUI::searchResult(FileMeta* result) { delete result; }

// The records come with the list, and nobody else holds them.
void ServerUI::searchResults(FileList* results, bool) {
    if (!results) return;
    // The records go first, while the list can still reach them.
    results->deleteAll();
    delete results;
}

void ServerUI::userList(UserList* users) {
    if (!users) return;
    users->deleteAll();
    delete users;
}

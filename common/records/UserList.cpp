/*
 * Finds users by hash and withdraws client IDs that no longer hold, walking the whole list under
 * its lock. It also decides how a record of this list is copied.
 */
#include "common/records/UserList.h"
#include "common/records/UserMeta.h"

namespace {

UserMeta* userOf(void* element) { return dynamic_cast<UserMeta*>(static_cast<Meta*>(element)); }

}  // namespace

UserList::UserList() {}

UserList::~UserList() {}

Meta* UserList::newElement() { return new UserMeta(); }

void UserList::copyRecord(Meta* copy, Meta* original) {
    UserMeta* user = userOf(copy);
    UserMeta* source = userOf(original);
    // assign is used only when both records are users; any other pair falls back to the general
    // copy.
    if (user && source) user->assign(source);
    else copy->copyFrom(original);
}

UserMeta* UserList::findByHash(const UniqueID& hash) {
    LLsafe::Guard guard(records);
    LLNode* cursor = nullptr;
    while (void* element = guard.next(cursor)) {
        UserMeta* user = userOf(element);
        if (user && user->userHash == hash) return user;
    }
    return nullptr;
}

void UserList::forgetLowId(uint32_t serverIp, uint32_t clientId) {
    LLsafe::Guard guard(records);
    ListIterator walk(guard);
    while (walk.hasMore()) {
        UserMeta* user = userOf(walk.next());
        // Server and client ID must both match, since an ID has its meaning only with its server.
        if (!user || user->serverIp != serverIp || user->clientId != clientId) continue;
        // Without a user hash, nothing would identify the user once the ID is cleared, so the
        // record goes. It is removed through the iterator so that the walk can continue.
        if (user->userHash.isZero()) {
            walk.removeCurrent();
        } else {
            user->clientId = 0;
            user->serverIp = 0;
        }
    }
}

/*
 * Keeps waiting users in a linked list together with a separate count that append and prepend
 * raise and pop lowers.
 */
#include "transfer/FileQueue.h"

#include "common/records/UserMeta.h"

FileQueue::FileQueue(const UniqueID& fileHash, int filePriority) : priority(filePriority), count(0) {
    hash.copy(fileHash);
}

FileQueue::~FileQueue() {
    while (users.count() > 0) delete static_cast<UserMeta*>(users.removeAt(0));
}

void FileQueue::append(UserMeta* user) {
    // A null user is refused before the count changes, so the count stays equal to the number of
    // entries.
    if (!user) return;
    users.append(user);
    count++;
}

void FileQueue::prepend(UserMeta* user) {
    if (!user) return;
    users.prepend(user);
    count++;
}

UserMeta* FileQueue::pop() {
    if (users.count() == 0) return nullptr;
    count--;
    return static_cast<UserMeta*>(users.removeAt(0));
}

// The place is counted from 1, while at() counts from 0: place 3 is at(2). When nothing matches,
// place keeps the caller's value.
UserMeta* FileQueue::find(UserMeta* user, int& place) {
    int position = 0;
    LLNode* cursor = nullptr;
    while (UserMeta* entry = static_cast<UserMeta*>(LL::nextElement(&users, cursor))) {
        position++;
        if (entry->isSameUser(user)) {
            place = position;
            return entry;
        }
    }
    return nullptr;
}

#pragma once
#include "common/digest/UniqueID.h"
#include "common/list/LL.h"

class UserMeta;

// The users waiting for one shared file, first in first out. The queue owns the
// user records it holds; a popped record belongs to the caller.
class FileQueue {
public:
    FileQueue(const UniqueID& hash, int priority);
    ~FileQueue();
    FileQueue(const FileQueue&) = delete;
    FileQueue& operator=(const FileQueue&) = delete;

    void append(UserMeta* user);
    void prepend(UserMeta* user);
    // The head, taken out of the queue; null when empty.
    UserMeta* pop();
    // The first entry of the same user and its place counted from 1; null when absent.
    UserMeta* find(UserMeta* user, int& place);
    // The entry at that place counted from 0 (head first).
    UserMeta* at(int index) { return static_cast<UserMeta*>(users.get(index)); }

    const UniqueID& getHash() const { return hash; }
    int getPriority() const { return priority; }
    void setPriority(int p) { priority = p; }
    int getCount() const { return count; }

private:
    LL users;
    int priority;
    UniqueID hash;
    int count;
};

#pragma once
#include <cstdint>
#include "common/meta/MetaList.h"

class UniqueID;
class UserMeta;

// A list of user records.
class UserList : public MetaList {
public:
    UserList();
    Meta* newElement() override;
    ~UserList() override;

    UserMeta* findByHash(const UniqueID& hash);
    // The users with this low ID on this server: those without a known hash are
    // taken out of the list (not deleted), the others lose their ID and server.
    void forgetLowId(uint32_t serverIp, uint32_t clientId);

protected:
    // A copied list keeps each user whole (hash, ID and port with the tags).
    void copyRecord(Meta* copy, Meta* original) override;
};

// The one list of users kept for the life of the process.
extern UserList g_userList;

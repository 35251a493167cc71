#pragma once

class Peer;
class UserMeta;

// The memory of the slot requests made to users.
//
// Declaration only: the operations the download pool calls.
class SourceList {
public:
    // Forgets the slot request made to the connection's user.
    virtual void removeConnection(Peer* peer) = 0;
    // The user's place in its upload queue.
    virtual void setRank(UserMeta* user, int rank) = 0;

protected:
    ~SourceList() {}
};

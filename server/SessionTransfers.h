#pragma once
#include <cstdint>
#include <vector>

class TCPConnection;
class TCPPacket;
class UniqueID;
class UserMeta;

// What an index-server session asks of the transfer side (the download pool,
// the upload pool and the client pool). Core thread.
class SessionTransfers {
public:
    // The server could not make the low-ID client call back: the download pool,
    // then the upload pool, hear it.
    virtual void callbackFailed(uint32_t serverIp, uint32_t clientId) = 0;
    // The same told by a datagram: the friend list hears it too, between the
    // download pool and the upload pool.
    virtual void datagramCallbackFailed(uint32_t serverIp, uint32_t clientId) { callbackFailed(serverIp, clientId); }
    // ClientPool::connectToUser: 0 already connected (connection set), 1 connecting
    // or callback asked, 2 both low IDs, 3 self or refused, 4 no room.
    virtual int connectToUser(UserMeta* user, bool lingers, TCPConnection** connection) = 0;
    // Tells the peer on that connection our new client ID.
    virtual void sendChangeId(TCPConnection* connection) = 0;
    // Sends a copy of the packet to every connected peer; takes the packet.
    virtual void broadcast(TCPPacket* packet) = 0;
    // Adds each user as a source of the download of the file, without a
    // connection; false (nothing added) when the file is not being downloaded.
    // The users stay the caller's.
    virtual bool addSources(const UniqueID& fileHash, const std::vector<UserMeta*>& users) = 0;
    // True while the file is being downloaded.
    virtual bool isDownloading(const UniqueID& fileHash) = 0;

protected:
    ~SessionTransfers() {}
};

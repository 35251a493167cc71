#pragma once
#include <cstdint>
#include <memory>
#include <vector>
#include "common/digest/UniqueID.h"

class UserMeta;
class zq_file;

// The body of a found-sources answer, the same over TCP and UDP: the 16-byte
// file hash, a count byte n, then n entries of {u32 client ID, u16 port}.
class FoundSources {
public:
    struct Source {
        uint32_t clientId;
        uint16_t port;
    };
    static constexpr int HASH_SIZE = 16;
    static constexpr int ENTRY_SIZE = 6;

    // Reads the body from the reader's position to its end; bytes after the
    // entries are left unread. A body too short for the hash and the count, or
    // for the entries the count announces, is refused whole (false, no sources):
    // a list that does not add up is not trusted in part either.
    bool read(zq_file* in);

    // Drops the entries no one can reach or that lead back to this client: a
    // client ID or port of 0, this client's own ID and port, an address (a high
    // ID) that a server may not name (ServerPool::usableFromNetwork: loopback only
    // when loopbackAllowed, the server being on this host), and repeats of an
    // entry already kept (first one wins, order otherwise kept).
    void dropUnusable(uint32_t ownId, uint16_t ownPort, bool loopbackAllowed = false);
    // IDs from here up are IPv4 addresses; below, low IDs reached through a server.
    static constexpr uint32_t LOWEST_HIGH_ID = 16777216u;

    // One user record per kept entry, known through the server at that address.
    void toUsers(uint32_t serverIp, uint16_t serverPort, std::vector<std::unique_ptr<UserMeta>>& out) const;

    UniqueID fileHash;
    std::vector<Source> sources;
};

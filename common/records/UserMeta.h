#pragma once
#include <cstdint>
#include "common/digest/UniqueID.h"
#include "common/meta/Meta.h"

// The record of one user: user hash, client ID and port, the index server it is
// attached to, and its tags. A client ID of 0xFFFFFF or less is a low ID (a
// client only reachable through its server); above, it is the IPv4 address with
// the first octet in the lowest byte. The server address, the verified flag and
// the friend state live only in memory.
//
// Wire form: 16-byte user hash, u32 client ID, u16 port, the tag list.
// Disk form: u32 client ID and u16 port (both 0 for a low ID), 16-byte user hash,
// the tag list.
class UserMeta : public Meta {
public:
    static constexpr uint32_t HIGHEST_LOW_ID = 0xFFFFFF;
    // The most tags and bytes (hash, ID, port and tag list) a record read from
    // the wire may hold. Honest clients send a handful of short tags; a record
    // beyond either limit is refused before it can fill memory.
    static constexpr uint32_t MAX_WIRE_TAGS = 48;
    static constexpr int64_t MAX_WIRE_BYTES = 4096;

    UserMeta();
    UserMeta(const UserMeta& other);
    UserMeta& operator=(const UserMeta&) = delete;

    bool toNetwork(zq_file* out) override;
    bool fromNetwork(zq_file* in) override;
    bool toDisk(zq_file* out) override;
    bool fromDisk(zq_file* in) override;
    int size() override;
    ~UserMeta() override;

    // Copies the tags and every field (the in-memory ones included).
    void assign(UserMeta* other);
    // Copies every field but, of the tags, only the name: what a copy kept
    // after its connection ended (a source, a slot request) is read for.
    void assignKept(UserMeta* other);
    bool isSameUser(UserMeta* other);
    bool hasLowId() const { return clientId <= HIGHEST_LOW_ID; }
    void dump();

    uint32_t clientId;
    uint32_t serverIp;
    uint16_t port;
    uint16_t serverPort;
    UniqueID userHash;
    int verified;
    int friendState;

private:
    // Every field but the tags.
    void copyFields(UserMeta* other);
};

#pragma once
#include <cstdint>
#include "common/meta/Meta.h"
#include "zqmin/string/zq_str.h"

// The record of one index server: its tags plus the address, the last measured
// ping, the status requests it left unanswered, the user's preference and the
// connect rank derived from them.
//
// Disk form (in "server.met"): u32 IPv4, u16 port, the tag list.
// Wire form: 16 zero bytes (ignored when read), u32 IPv4, u16 port, the tag list.
// The IPv4 is kept in memory byte order: the dotted text a.b.c.d is the bytes
// a, b, c, d, and those four bytes are what both forms carry.
class ServerMeta : public Meta {
public:
    // Preferences with a meaning of their own; any other value only scales the rank.
    static constexpr int32_t PREF_NORMAL = 0;
    static constexpr int32_t PREF_KEEP = 2;     // kept although it does not answer
    static constexpr int32_t PREF_LOW = -2;

    ServerMeta();
    ServerMeta(const ServerMeta&) = delete;
    ServerMeta& operator=(const ServerMeta&) = delete;

    bool toNetwork(zq_file* out) override;
    bool fromNetwork(zq_file* in) override;
    bool toDisk(zq_file* out) override;
    bool fromDisk(zq_file* in) override;
    int size() override;
    ~ServerMeta() override;

    // The other's tags and every field; a null other changes nothing.
    void assign(ServerMeta* other);
    void setPing(int32_t ms);
    void setCounts(uint32_t users, uint32_t files);
    void setPref(int32_t value);
    // True when the text gives a non-zero address.
    bool setAddress(const char* dottedText, uint16_t newPort);
    bool sameAddress(ServerMeta* other) const;
    // The Name tag's text, else the address as dotted text.
    void displayName(zq_str& out);
    // Computes and stores the connect rank.
    uint32_t rank();
    // True when a ranks above b, ranks compared unsigned; a null entry ranks last.
    static bool ranksAbove(const ServerMeta* a, const ServerMeta* b);

    int32_t ping;           // ms from status request to answer; 0 while one is outstanding
    uint32_t failedPings;   // status requests sent since the last answer
    int32_t preference;
    uint32_t connectRank;
    uint32_t ip;            // 0: no address
    uint32_t port;          // a TCP port; only 16 bits are stored
    int32_t pingTimer;      // ms since the last status request

private:
    // Takes the stored preference and failed-ping count from the tags, clears the
    // counts of the last status answer and ranks the server again.
    void afterRead();
};

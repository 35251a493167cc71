/*
 * Turns the body of a found-sources answer into user records in steps that share the sources
 * vector: read fills it, dropUnusable filters it, toUsers copies it out. Filtering has to come
 * before toUsers, which checks nothing itself. A failed read leaves the vector empty and the hash
 * reset.
 */
#include "server/FoundSources.h"

#include "common/records/UserMeta.h"
#include "server/ServerPool.h"

#include <algorithm>
#include "zqmin/file/zq_file.h"

namespace {

// Loops because one read may return fewer bytes than asked for.
bool readExactly(zq_file* in, unsigned char* buffer, int count) {
    int done = 0;
    while (done < count) {
        int n = in->read(buffer + done, count - done);
        if (n <= 0) return false;
        done += n;
    }
    return true;
}

}  // namespace

bool FoundSources::read(zq_file* in) {
    sources.clear();
    fileHash = UniqueID();
    if (!in) return false;
    int64_t left = in->size() - in->tell();
    if (left < HASH_SIZE + 1) return false;

    unsigned char head[HASH_SIZE + 1];
    if (!readExactly(in, head, sizeof head)) return false;
    int count = head[HASH_SIZE];
    left -= sizeof head;
    if (left < static_cast<int64_t>(count) * ENTRY_SIZE) return false;

    // Sized for the largest count one byte can hold, 255 * 6 = 1530 bytes.
    unsigned char entries[255 * ENTRY_SIZE];
    if (!readExactly(in, entries, count * ENTRY_SIZE)) return false;
    fileHash.set(head);
    sources.reserve(count);
    for (int i = 0; i < count; ++i) {
        const unsigned char* e = entries + i * ENTRY_SIZE;
        Source source;
        // Little-endian: bytes 01 00 00 01 give 0x01000001, or 16777217, a high ID.
        source.clientId = static_cast<uint32_t>(e[0]) | static_cast<uint32_t>(e[1]) << 8 |
                          static_cast<uint32_t>(e[2]) << 16 | static_cast<uint32_t>(e[3]) << 24;
        source.port = static_cast<uint16_t>(e[4] | e[5] << 8);
        sources.push_back(source);
    }
    return true;
}

void FoundSources::dropUnusable(uint32_t ownId, uint16_t ownPort, bool loopbackAllowed) {
    std::vector<Source> kept;
    kept.reserve(sources.size());
    for (const Source& source : sources) {
        if (source.clientId == 0 || source.port == 0) continue;
        // ID 16777215 is still low and skips the address check; 16777216 has to pass it.
        if (source.clientId >= LOWEST_HIGH_ID &&
            !ServerPool::usableFromNetwork(source.clientId, source.port, loopbackAllowed))
            continue;
        // Both must match, so another client at our address with a different port stays.
        if (source.clientId == ownId && source.port == ownPort) continue;
        bool repeat = std::any_of(kept.begin(), kept.end(), [&](const Source& k) {
            return k.clientId == source.clientId && k.port == source.port;
        });
        if (!repeat) kept.push_back(source);
    }
    sources.swap(kept);
}

void FoundSources::toUsers(uint32_t serverIp, uint16_t serverPort,
                           std::vector<std::unique_ptr<UserMeta>>& out) const {
    // Appends, so records already in out are kept.
    out.reserve(out.size() + sources.size());
    for (const Source& source : sources) {
        auto user = std::make_unique<UserMeta>();
        user->serverIp = serverIp;
        user->serverPort = serverPort;
        user->clientId = source.clientId;
        user->port = source.port;
        out.push_back(std::move(user));
    }
}

// The body of a found-sources answer from an index server: how a hostile count
// or a short body is refused before anything is read past the end, and which
// entries are dropped as unreachable.
#include <gtest/gtest.h>
#include <vector>
#include "server/FoundSources.h"
#include "tests/common/record_test_support.h"

namespace {

// Bytes A0 to AF. None is zero, so a hash that was read cannot be mistaken for a cleared one.
Bytes hashBytes() {
    Bytes hash;
    for (int i = 0; i < 16; ++i) hash.push_back(static_cast<unsigned char>(0xA0 + i));
    return hash;
}

// Six bytes, low byte first, four for the ID and two for the port: entry(5, 4711) is 05 00 00 00
// 67 12.
Bytes entry(uint32_t id, uint16_t port) {
    return {static_cast<unsigned char>(id), static_cast<unsigned char>(id >> 8), static_cast<unsigned char>(id >> 16),
            static_cast<unsigned char>(id >> 24), static_cast<unsigned char>(port),
            static_cast<unsigned char>(port >> 8)};
}

using Sources = std::vector<std::pair<uint32_t, uint16_t>>;

// Turns the sources into pairs, which compare with ==, and keeps their order, so the tests check
// the order as well.
Sources listed(const FoundSources& found) {
    Sources out;
    for (const FoundSources::Source& s : found.sources) out.push_back({s.clientId, s.port});
    return out;
}

// The count is held against the bytes that follow. Count 3 needs 18 bytes but two entries give 12,
// so the read fails as a whole and keeps neither entry. Surplus bytes are no error.
TEST(FoundSourcesTest, ReadsOnlyBodiesThatHoldWhatTheyAnnounce) {
    struct Case {
        const char* name;
        Bytes body;
        bool ok;
        Sources sources;
    };
    Bytes all255;
    // 255 is the most a one-byte count can announce. Each entry has its own ID, so a shifted or
    // repeated one would show.
    for (int i = 0; i < 255; ++i) {
        Bytes e = entry(0x01000000u + i, 4662);
        all255.insert(all255.end(), e.begin(), e.end());
    }
    const std::vector<Case> cases = {
        {"empty body", {}, false, {}},
        {"hash cut short", prefix(hashBytes(), 10), false, {}},
        {"hash without count", hashBytes(), false, {}},
        {"no sources", concat({hashBytes(), {0}}), true, {}},
        {"two sources",
         concat({hashBytes(), {2}, entry(0x0A0B0C0D, 4662), entry(5, 4711)}),
         true,
         {{0x0A0B0C0D, 4662}, {5, 4711}}},
        {"count larger than the entries", concat({hashBytes(), {3}, entry(1, 2), entry(3, 4)}), false, {}},
        {"last entry cut short", concat({hashBytes(), {1}, prefix(entry(1, 2), 5)}), false, {}},
        {"count 255 with nothing behind it", concat({hashBytes(), {255}}), false, {}},
        {"bytes after the entries are left alone",
         concat({hashBytes(), {1}, entry(9, 4662), {0xFF, 0xFF, 0xFF}}),
         true,
         {{9, 4662}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ByteReader in(c.body);
        FoundSources found;
        found.sources.push_back({77, 77});    // a previous answer never survives a read
        EXPECT_EQ(found.read(in.get()), c.ok);
        // Refused bodies expect an empty list, so this also checks that a failed read removes the
        // old entry and leaves no partial result.
        EXPECT_EQ(listed(found), c.sources);
        if (c.ok) EXPECT_EQ(Bytes(found.fileHash.data, found.fileHash.data + 16), hashBytes());
        else EXPECT_TRUE(found.fileHash.isZero());
    }

    ByteReader in(concat({hashBytes(), {255}, all255}));
    FoundSources full;
    ASSERT_TRUE(full.read(in.get()));
    ASSERT_EQ(full.sources.size(), 255u);
    EXPECT_EQ(full.sources[254].clientId, 0x01000000u + 254);
    // 16 bytes of hash, one of count and 255 entries of six make 1547. The reader stops right
    // behind the last entry.
    EXPECT_EQ(in.position(), 16 + 1 + 255 * 6);
}

TEST(FoundSourcesTest, ReadsFromTheReadersPosition) {
    // A handler has already taken the opcode.
    ByteReader in(concat({{0x42}, hashBytes(), {1}, entry(0x11223344, 4662)}));
    unsigned char opcode = 0;
    ASSERT_EQ(in->read(&opcode, 1), 1);
    FoundSources found;
    ASSERT_TRUE(found.read(in.get()));
    EXPECT_EQ(listed(found), (Sources{{0x11223344, 4662}}));
    // A missing reader counts as a failed read, not as a crash.
    EXPECT_FALSE(found.read(nullptr));
}

// An entry is judged by ID and port together: own ID on port 4663 stays, and (5, 2) is no repeat
// of (5, 1). In the repeats case the third and fifth entries go and the rest keep their order.
TEST(FoundSourcesTest, DropsUnreachableRepeatedAndOwnEntries) {
    const uint32_t ownId = 0x0A000001;
    const uint16_t ownPort = 4662;
    struct Case {
        const char* name;
        Sources in;
        Sources kept;
    };
    const std::vector<Case> cases = {
        {"good entries stay in order", {{30, 1}, {20, 2}, {10, 3}}, {{30, 1}, {20, 2}, {10, 3}}},
        {"client ID 0", {{0, 4662}, {5, 4662}}, {{5, 4662}}},
        {"port 0", {{0x0B000001, 0}, {5, 4662}}, {{5, 4662}}},
        {"own ID and port", {{ownId, ownPort}, {5, 4662}}, {{5, 4662}}},
        {"own ID on another port stays", {{ownId, 4663}}, {{ownId, 4663}}},
        {"own port with another ID stays", {{ownId + 1, ownPort}}, {{ownId + 1, ownPort}}},
        {"repeats keep the first", {{5, 1}, {6, 1}, {5, 1}, {5, 2}, {6, 1}}, {{5, 1}, {6, 1}, {5, 2}}},
        {"nothing left", {{0, 0}, {ownId, ownPort}}, {}},
        {"empty", {}, {}},
        // High IDs are addresses: none a server may not name (127.0.0.1,
        // 0.0.0.9, 224.0.0.5, 255.255.255.255); low IDs stay.
        {"addresses no server may name", {{0x0100007F, 1}, {0x09000000, 1}, {0x050000E0, 1}, {0xFFFFFFFF, 1},
                                          {0x0100000A, 1}, {0x00FFFFFF, 1}},
         {{0x0100000A, 1}, {0x00FFFFFF, 1}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FoundSources found;
        for (const auto& s : c.in) found.sources.push_back({s.first, s.second});
        // The third argument is left out, which means the server is not on this host.
        found.dropUnusable(ownId, ownPort);
        EXPECT_EQ(listed(found), c.kept);
    }
    // From a server on this host, sources on this host are taken.
    FoundSources local;
    local.sources = {{0x0100007F, 1}, {0x09000000, 1}};
    local.dropUnusable(ownId, ownPort, true);
    EXPECT_EQ(listed(local), (Sources{{0x0100007F, 1}}));
}

}  // namespace

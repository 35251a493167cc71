#pragma once
#include <cstdint>
#include <vector>

#include "common/digest/MD4.h"

// The running MD4 of each part of a download over its first bytes: the bytes of
// verified crumbs from the part's start on, fed while other crumbs are hashed,
// so that the check of a part that has just become complete hashes only what
// its running digest has not yet covered. A running digest only ever covers
// bytes that no longer change; when they may (the part was reopened or its file
// lost), the part starts again from its first byte.
class PartHashFeed {
public:
    // One running digest per part, each covering nothing; starts[k] is the first
    // byte of part k.
    void reset(const std::vector<uint32_t>& starts);
    // Part k covers nothing again.
    void restart(int part);
    // The end of the bytes part k's digest covers (its start when none).
    uint32_t covered(int part) const;
    // The digest of the covered bytes, still open, for more bytes to follow.
    MD4Context& context(int part);
    // The digest of part k now covers up to end.
    void advance(int part, uint32_t end);
    int count() const { return int(feeds.size()); }

private:
    struct Feed {
        MD4Context context;
        uint32_t start = 0;
        uint32_t end = 0;
    };
    std::vector<Feed> feeds;
};

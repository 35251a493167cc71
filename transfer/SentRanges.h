#pragma once
#include <cstdint>
#include <deque>

#include "common/digest/UniqueID.h"

// What uploads that ended lately had sent, by connection and file. A peer that
// reads slowly may still have those bytes on their way when it asks again; the
// next upload for it leaves them out instead of sending them a second time.
// Each record is handed out once, so a range asked for again after that (its
// check failed, say) is sent again. Core thread only.
class SentRanges {
public:
    // Ended uploads remembered; the oldest go first.
    static constexpr int KEPT = 16;
    // Stretches of one upload: the one it was sending and the ones before.
    static constexpr int STRETCHES = 4;
    struct Stretches {
        uint32_t starts[STRETCHES] = {};
        uint32_t ends[STRETCHES] = {};
    };

    // Connection 0 (not registered) is never remembered.
    void remember(uint64_t connection, const UniqueID& file, const Stretches& sent);
    // The record of that connection and file, taken out; false for none.
    bool recall(uint64_t connection, const UniqueID& file, Stretches& out);
    // The connection is gone.
    void forget(uint64_t connection);
    int count() const { return static_cast<int>(records.size()); }

private:
    struct Record {
        uint64_t connection;
        UniqueID file;
        Stretches sent;
    };
    std::deque<Record> records;
};

#pragma once
#include <cstdint>
#include <deque>

#include "common/digest/UniqueID.h"

// What uploads that ended lately had queued, by connection and file, with where
// each run of bytes lies in the connection's stream. A peer that reads slowly
// may still have those bytes on their way when it asks again; the next upload
// for it leaves out the ones the peer had not received when it asked, and
// sends again the ones it had (its check failed, say). Each record is handed
// out once. Core thread only.
class SentRanges {
public:
    // Ended uploads remembered; the oldest go first.
    static constexpr int KEPT = 16;
    // Runs of one upload, newest first: file bytes queued one after another.
    static constexpr int STRETCHES = 8;
    struct Stretches {
        uint32_t starts[STRETCHES] = {};
        uint32_t ends[STRETCHES] = {};
        // The stream offset of each run's first byte, or a lower bound of it.
        uint64_t streams[STRETCHES] = {};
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

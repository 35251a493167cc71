/*
 * Keeps a short queue of sent-range records, at most one for each pair of connection and file. New
 * records go to the back, so the front is the oldest, and lookups scan from there.
 */
#include "transfer/SentRanges.h"

#include <algorithm>

void SentRanges::remember(uint64_t connection, const UniqueID& file, const Stretches& sent) {
    if (connection == 0) return;
    // A newer record of the same upload's peer and file replaces the older.
    Stretches ignored;
    recall(connection, file, ignored);
    Record record{connection, UniqueID(), sent};
    record.file.copy(file);
    records.push_back(record);
    // With KEPT at 16, the 17th record pushes out the front one.
    if (records.size() > static_cast<size_t>(KEPT)) records.pop_front();
}

bool SentRanges::recall(uint64_t connection, const UniqueID& file, Stretches& out) {
    if (connection == 0) return false;
    for (auto it = records.begin(); it != records.end(); ++it) {
        if (it->connection != connection || !(it->file == file)) continue;
        // Copied before the erase, which destroys the record and invalidates the iterator.
        out = it->sent;
        records.erase(it);
        return true;
    }
    return false;
}

void SentRanges::forget(uint64_t connection) {
    records.erase(std::remove_if(records.begin(), records.end(),
                                 [connection](const Record& r) { return r.connection == connection; }),
                  records.end());
}

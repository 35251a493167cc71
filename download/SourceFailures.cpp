/*
 * Keeps a score of failed data checks for each user and turns repeated failures into timed bans.
 * An origin is an index into a table that only grows, so a number once given stays good as long as
 * the object lives. Bad checks enter through failed and good ones through proven, and forgive
 * takes a count back. Bans end only because tick is fed the elapsed time.
 */
#include "download/SourceFailures.h"

#include <algorithm>

#include "common/records/UserMeta.h"

struct SourceFailures::Entry {
    explicit Entry(UserMeta* who) : user(*who) {}
    UserMeta user;
    int failures = 0;
    bool proven = false;
    int64_t banLeft = 0;
};

// Defined here because Entry is incomplete in the header, and unique_ptr needs the whole type to
// delete it.
SourceFailures::SourceFailures() = default;
SourceFailures::~SourceFailures() = default;

int SourceFailures::originOf(UserMeta* user) {
    if (!user) return -1;
    for (size_t i = 0; i < entries.size(); i++)
        if (entries[i]->user.isSameUser(user)) return int(i);
    // Tested after the search, so a full table still finds the users it knows.
    if (entries.size() >= MAX_KNOWN_SOURCES) return -1;
    entries.push_back(std::make_unique<Entry>(user));
    return int(entries.size() - 1);
}

UserMeta* SourceFailures::userOf(int origin) { return valid(origin) ? &entries[size_t(origin)]->user : nullptr; }

std::vector<int> SourceFailures::failed(const std::vector<int>& origins) {
    std::vector<int> blamed;
    for (int origin : origins)
        if (valid(origin) && !entries[size_t(origin)]->proven) blamed.push_back(origin);
    if (blamed.empty())
        for (int origin : origins)
            if (valid(origin)) blamed.push_back(origin);
    std::vector<int> reached;
    int most = 0;
    for (int origin : blamed) {
        Entry& entry = *entries[size_t(origin)];
        // A banned source collects no more failures, so it starts again from zero when the ban
        // ends.
        if (entry.banLeft > 0) continue;
        if (++entry.failures < SOURCE_FAILURES_DROPPED) continue;
        reached.push_back(origin);
        most = std::max(most, entry.failures);
    }
    int atMost = 0;
    for (int origin : reached) atMost += entries[size_t(origin)]->failures == most;
    std::vector<int> banned;
    for (int origin : reached) {
        Entry& entry = *entries[size_t(origin)];
        // Sources that only ever failed together can't be told apart: neither
        // is dropped until one of them fails more often than the other.
        if (entry.failures < most || atMost > 1) {
            // Held one short of the limit: two sources at 3 and 3 both return to 2, and the next
            // check that fails for just one of them bans it.
            entry.failures = SOURCE_FAILURES_DROPPED - 1;
            continue;
        }
        entry.failures = 0;
        entry.banLeft = SOURCE_BAN_MS;
        banned.push_back(origin);
    }
    return banned;
}

// The mark is never cleared, so one good check shields a source in every later check that also has
// an unproven one.
void SourceFailures::proven(const std::vector<int>& origins) {
    for (int origin : origins)
        if (valid(origin)) entries[size_t(origin)]->proven = true;
}

void SourceFailures::forgive(const std::vector<int>& origins) {
    for (int origin : origins) {
        if (!valid(origin)) continue;
        Entry& entry = *entries[size_t(origin)];
        if (entry.banLeft <= 0 && entry.failures > 0) entry.failures--;
    }
}

bool SourceFailures::isBanned(UserMeta* user) {
    if (!user) return false;
    for (const auto& entry : entries)
        if (entry->banLeft > 0 && entry->user.isSameUser(user)) return true;
    return false;
}

bool SourceFailures::isBanned(int origin) const { return valid(origin) && entries[size_t(origin)]->banLeft > 0; }

int SourceFailures::failures(int origin) const { return valid(origin) ? entries[size_t(origin)]->failures : 0; }

void SourceFailures::tick(int elapsed) {
    if (elapsed <= 0) return;
    for (auto& entry : entries)
        if (entry->banLeft > 0) entry->banLeft = std::max<int64_t>(0, entry->banLeft - elapsed);
}

#include "download/sources/SourceFailures.h"

#include <algorithm>
#include <climits>

#include "common/records/UserMeta.h"

struct SourceFailures::Entry {
    explicit Entry(UserMeta* who) : user(*who) {}
    UserMeta user;
    int failures = 0;
    bool proven = false;
    int64_t banLeft = 0;
    uint64_t lastUse = 0;
};

SourceFailures::SourceFailures() = default;
SourceFailures::~SourceFailures() = default;

SourceFailures::Entry* SourceFailures::find(int origin) const {
    auto it = entries.find(origin);
    return it == entries.end() ? nullptr : it->second.get();
}

int SourceFailures::originOf(UserMeta* user) {
    if (!user) return -1;
    ++clock;
    for (auto& [origin, entry] : entries) {
        if (!entry->user.isSameUser(user)) continue;
        entry->lastUse = clock;
        return origin;
    }
    if (entries.size() >= MAX_KNOWN_SOURCES) forgetOldest();
    // Numbers are not given twice: data recorded under a forgotten number
    // is blamed on no one rather than on a newcomer.
    if (nextOrigin == INT_MAX) return -1;
    auto entry = std::make_unique<Entry>(user);
    entry->lastUse = clock;
    int origin = nextOrigin++;
    entries[origin] = std::move(entry);
    return origin;
}

void SourceFailures::forgetOldest() {
    // A banned source is kept while any other can go: forgetting it would end
    // its ban.
    auto oldest = entries.end();
    for (auto it = entries.begin(); it != entries.end(); ++it) {
        if (oldest == entries.end()) {
            oldest = it;
            continue;
        }
        bool banned = it->second->banLeft > 0, oldestBanned = oldest->second->banLeft > 0;
        if (banned != oldestBanned ? oldestBanned : it->second->lastUse < oldest->second->lastUse) oldest = it;
    }
    if (oldest != entries.end()) entries.erase(oldest);
}

UserMeta* SourceFailures::userOf(int origin) {
    Entry* entry = find(origin);
    return entry ? &entry->user : nullptr;
}

std::vector<int> SourceFailures::failed(const std::vector<int>& origins) {
    std::vector<int> blamed;
    for (int origin : origins)
        if (Entry* entry = find(origin); entry && !entry->proven) blamed.push_back(origin);
    if (blamed.empty())
        for (int origin : origins)
            if (find(origin)) blamed.push_back(origin);
    // Only a check whose failure is one source's alone drops it. Data of two
    // sources that fail together can't be told apart: each counts the failure
    // up to the limit, but a source that sends right data beside a garbage one
    // (however many identities that one takes) is never dropped for it. The
    // crumb goes back whole and is fetched by one source, whose check settles it.
    bool alone = blamed.size() == 1;
    std::vector<int> banned;
    for (int origin : blamed) {
        Entry& entry = *find(origin);
        if (entry.banLeft > 0) continue;
        if (++entry.failures < SOURCE_FAILURES_DROPPED) continue;
        if (!alone) {
            entry.failures = SOURCE_FAILURES_DROPPED - 1;
            continue;
        }
        entry.failures = 0;
        entry.banLeft = SOURCE_BAN_MS;
        banned.push_back(origin);
    }
    return banned;
}

void SourceFailures::proven(const std::vector<int>& origins) {
    for (int origin : origins)
        if (Entry* entry = find(origin)) entry->proven = true;
}

void SourceFailures::forgive(const std::vector<int>& origins) {
    for (int origin : origins) {
        Entry* entry = find(origin);
        if (entry && entry->banLeft <= 0 && entry->failures > 0) entry->failures--;
    }
}

bool SourceFailures::isBanned(UserMeta* user) {
    if (!user) return false;
    for (const auto& [origin, entry] : entries)
        if (entry->banLeft > 0 && entry->user.isSameUser(user)) return true;
    return false;
}

bool SourceFailures::isBanned(int origin) const {
    Entry* entry = find(origin);
    return entry && entry->banLeft > 0;
}

bool SourceFailures::isProven(int origin) const {
    Entry* entry = find(origin);
    return entry && entry->proven;
}

int SourceFailures::failures(int origin) const {
    Entry* entry = find(origin);
    return entry ? entry->failures : 0;
}

int SourceFailures::failuresOf(UserMeta* user) {
    if (!user) return 0;
    for (const auto& [origin, entry] : entries)
        if (entry->user.isSameUser(user)) return entry->failures;
    return 0;
}

void SourceFailures::tick(int elapsed) {
    if (elapsed <= 0) return;
    for (auto& [origin, entry] : entries)
        if (entry->banLeft > 0) entry->banLeft = std::max<int64_t>(0, entry->banLeft - elapsed);
}

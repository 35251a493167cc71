/*
 * Decides whether a controller login may be checked and keeps the waits that follow wrong ones. A
 * caller asks mayCheck first and then tells the outcome through failed or succeeded. Addresses
 * that logged in rightly are looked up before their block, and the door's window is applied last.
 * Refusals are counted along the way and collected by dueReports. One mutex guards all of this
 * state, so the private helpers that touch it expect it to be held already.
 */
#include "ui/remote/LoginThrottle.h"

#include <cstring>
#include <string>

#include "common/output/UIGateway.h"
#include "net/IPUtil.h"

uint32_t LoginThrottle::blockOf(uint32_t ip) {
    uint8_t bytes[4];
    memcpy(bytes, &ip, sizeof bytes);
    int prefix = BLOCK_PREFIX_BITS;
    for (uint8_t& byte : bytes) {
        int kept = prefix >= 8 ? 8 : (prefix > 0 ? prefix : 0);
        byte &= static_cast<uint8_t>(0xFF << (8 - kept));
        prefix -= 8;
    }
    memcpy(&ip, bytes, sizeof bytes);
    return ip;
}

void LoginThrottle::blockText(uint32_t block, zq_str& out) {
    zq_str dotted;
    ipToString(block, dotted);
    out = (std::string(dotted.c_str() ? dotted.c_str() : "") + "/" + std::to_string(BLOCK_PREFIX_BITS)).c_str();
}

// Needs the mutex held. The times are oldest first, so dropping from the front is enough. With 30
// failures, the oldest at 1000, the door waits until 21000, when that one leaves.
bool LoginThrottle::doorWaits(int64_t nowMs) {
    while (!doorFailures.empty() && nowMs - doorFailures.front() >= DOOR_WINDOW_MS) doorFailures.pop_front();
    return doorFailures.size() >= DOOR_MOST_FAILURES;
}

bool LoginThrottle::doorWaiting(int64_t nowMs) {
    std::lock_guard<std::mutex> guard(mutex);
    return doorWaits(nowMs);
}

bool LoginThrottle::mayCheck(uint32_t ip, int64_t nowMs) {
    std::lock_guard<std::mutex> guard(mutex);
    // An address that logged in rightly answers for itself alone.
    auto own = trusted.find(ip);
    if (own != trusted.end()) {
        own->second.lastSeen = nowMs;
        // Either way the answer is given here, so neither the block's wait nor the door's is
        // looked at for a trusted address.
        if (nowMs >= own->second.waitUntil) return true;
        own->second.refused++;
        return false;
    }
    auto found = blocks.find(blockOf(ip));
    if (found != blocks.end() && nowMs < found->second.waitUntil) {
        found->second.refused++;
        found->second.lastSeen = nowMs;
        return false;
    }
    // Tested last, so a login that its own block already holds back is not counted as the door's
    // refusal too.
    if (doorWaits(nowMs)) {
        doorRefused++;
        return false;
    }
    return true;
}

// Doubles the first wait once per earlier failure: 1000, 2000, 4000 and so on up to 32000, then
// 60000, because the seventh would be 64000. The loop stops at the limit, so a large failure count
// cannot overflow the wait.
int64_t LoginThrottle::penalize(Source& source, int64_t nowMs) {
    // Measured from the end of the last wait and not from the last attempt, so sitting out a long
    // wait does not by itself clear the failures.
    if (source.failures > 0 && nowMs - source.waitUntil > FORGET_AFTER_MS) source.failures = 0;
    int64_t wait = FIRST_WAIT_MS;
    for (int i = 0; i < source.failures && wait < LONGEST_WAIT_MS; ++i) wait *= 2;
    if (wait > LONGEST_WAIT_MS) wait = LONGEST_WAIT_MS;
    source.failures++;
    source.waitUntil = nowMs + wait;
    source.lastSeen = nowMs;
    return wait;
}

int64_t LoginThrottle::failed(uint32_t ip, int64_t nowMs) {
    std::lock_guard<std::mutex> guard(mutex);
    auto own = trusted.find(ip);
    if (own != trusted.end()) {
        int64_t wait = penalize(own->second, nowMs);
        // Guessing from an address that once knew the password gets it only a
        // few guesses beyond the door's bound; then it is a stranger again,
        // whose block waits as long as this address would have.
        if (own->second.failures < TRUSTED_MOST_FAILURES) return wait;
        // The wait was copied out beforehand, because erasing the entry makes own unusable.
        trusted.erase(own);
        Source& block = blocks[blockOf(ip)];
        // The block's wait is only ever lengthened. The third wrong login in a row gives 4000 ms,
        // which passes to the block; with its failures raised to 3, the block's next wrong login
        // costs 8000.
        if (block.waitUntil < nowMs + wait) {
            block.waitUntil = nowMs + wait;
            if (block.failures < TRUSTED_MOST_FAILURES) block.failures = TRUSTED_MOST_FAILURES;
        }
        block.lastSeen = nowMs;
        return wait;
    }
    uint32_t key = blockOf(ip);
    // Only a block not yet in the map needs room. Stale entries go first, and a live one is given
    // up only if that frees nothing.
    if (blocks.find(key) == blocks.end() && blocks.size() >= MAX_SOURCES) {
        forgetStale(nowMs);
        if (blocks.size() >= MAX_SOURCES) {
            // Room is made by the source quiet longest.
            auto oldest = blocks.begin();
            for (auto it = blocks.begin(); it != blocks.end(); ++it)
                if (it->second.lastSeen < oldest->second.lastSeen) oldest = it;
            blocks.erase(oldest);
        }
    }
    int64_t wait = penalize(blocks[key], nowMs);
    // Called for its side effect: it drops expired times before the new one is added. The answer
    // is not needed.
    doorWaits(nowMs);
    doorFailures.push_back(nowMs);
    // Checks only happen while the door does not wait, but a caller may judge
    // without asking: the window keeps its bound all the same.
    while (doorFailures.size() > DOOR_MOST_FAILURES) doorFailures.pop_front();
    return wait;
}

void LoginThrottle::succeeded(uint32_t ip, int64_t nowMs) {
    std::lock_guard<std::mutex> guard(mutex);
    auto own = trusted.find(ip);
    // Only an address new to the map can push another out; a repeated login just renews its entry.
    if (own == trusted.end()) {
        if (trusted.size() >= MAX_TRUSTED_ADDRESSES) {
            auto oldest = trusted.begin();
            for (auto it = trusted.begin(); it != trusted.end(); ++it)
                if (it->second.rightAt < oldest->second.rightAt) oldest = it;
            trusted.erase(oldest);
        }
        own = trusted.emplace(ip, Trusted()).first;
    }
    // Refusals not reported yet are still reported.
    own->second.failures = 0;
    own->second.waitUntil = 0;
    own->second.rightAt = nowMs;
    own->second.lastSeen = nowMs;
}

bool LoginThrottle::isTrusted(uint32_t ip) {
    std::lock_guard<std::mutex> guard(mutex);
    return trusted.count(ip) > 0;
}

void LoginThrottle::sourceText(uint32_t ip, zq_str& out) {
    // isTrusted takes the mutex itself, so this must not be called with it held; the mutex is not
    // recursive.
    if (isTrusted(ip)) ipToString(ip, out);
    else blockText(blockOf(ip), out);
}

void LoginThrottle::reportSource(Report::Kind kind, uint32_t key, Source& source, int64_t nowMs,
                                 std::vector<Report>& due, Report& others) {
    if (source.refused == 0) return;
    if (source.reported && nowMs - source.lastReport < REPORT_INTERVAL_MS) return;
    size_t named = 0;
    // Counts what is already named in due, so addresses and blocks share the one limit of
    // REPORTED_SOURCES.
    for (const Report& report : due)
        if (report.kind == Report::ADDRESS || report.kind == Report::BLOCK) named++;
    if (named < REPORTED_SOURCES) {
        due.push_back(Report{kind, key, source.refused, 1});
    } else {
        others.refused += source.refused;
        others.sources++;
    }
    // Reset also when the source was only added to the others, so its refusals are not reported
    // twice.
    source.refused = 0;
    source.reported = true;
    source.lastReport = nowMs;
}

std::vector<LoginThrottle::Report> LoginThrottle::dueReports(int64_t nowMs) {
    std::lock_guard<std::mutex> guard(mutex);
    std::vector<Report> due;
    Report others{Report::OTHER_SOURCES, 0, 0, 0};
    // Trusted addresses come first and so take the named places first: with 2 of them and 5 blocks
    // due, 2 blocks are named and 3 are summed up.
    for (auto& [ip, address] : trusted) reportSource(Report::ADDRESS, ip, address, nowMs, due, others);
    for (auto& [block, source] : blocks) reportSource(Report::BLOCK, block, source, nowMs, due, others);
    if (others.sources > 0) due.push_back(others);
    if (doorRefused > 0 && (!reportedOnce || nowMs - lastReport >= REPORT_INTERVAL_MS)) {
        due.push_back(Report{Report::DOOR, 0, doorRefused, 0});
        doorRefused = 0;
        reportedOnce = true;
        lastReport = nowMs;
    }
    // Comes after the reports, since forgetStale keeps a block with unreported refusals; one
    // reported just now can go at once.
    forgetStale(nowMs);
    return due;
}

void LoginThrottle::logDueReports(int64_t nowMs) {
    // The reports are copies, so the logging below runs without the mutex.
    std::vector<Report> due = dueReports(nowMs);
    if (!g_uiGateway) return;
    for (const Report& report : due) {
        if (report.kind == Report::ADDRESS || report.kind == Report::BLOCK) {
            zq_str source;
            if (report.kind == Report::ADDRESS) ipToString(report.ip, source);
            else blockText(report.ip, source);
            g_uiGateway->log("Controller logins from %s refused unchecked while it waits: %d", source.c_str(),
                             report.refused);
        } else if (report.kind == Report::OTHER_SOURCES) {
            g_uiGateway->log("Controller logins from %d more sources refused unchecked while they wait: %d",
                             report.sources, report.refused);
        } else {
            g_uiGateway->log("Controller logins refused unchecked while the door waits after %d wrong logins in %d s: %d",
                             static_cast<int>(DOOR_MOST_FAILURES), static_cast<int>(DOOR_WINDOW_MS / 1000),
                             report.refused);
        }
    }
}

int64_t LoginThrottle::waitLeft(uint32_t ip, int64_t nowMs) {
    std::lock_guard<std::mutex> guard(mutex);
    auto own = trusted.find(ip);
    if (own != trusted.end()) return nowMs < own->second.waitUntil ? own->second.waitUntil - nowMs : 0;
    auto found = blocks.find(blockOf(ip));
    if (found == blocks.end() || nowMs >= found->second.waitUntil) return 0;
    return found->second.waitUntil - nowMs;
}

size_t LoginThrottle::sourceCount() {
    std::lock_guard<std::mutex> guard(mutex);
    return blocks.size();
}

size_t LoginThrottle::trustedCount() {
    std::lock_guard<std::mutex> guard(mutex);
    return trusted.size();
}

void LoginThrottle::forgetStale(int64_t nowMs) {
    for (auto it = blocks.begin(); it != blocks.end();) {
        const Source& source = it->second;
        // Both times must be old: lastSeen moves on with refused logins too, while waitUntil may
        // lie ahead of it.
        bool quiet = nowMs - source.waitUntil > FORGET_AFTER_MS && nowMs - source.lastSeen > FORGET_AFTER_MS;
        if (quiet && source.refused == 0) it = blocks.erase(it);
        else ++it;
    }
}

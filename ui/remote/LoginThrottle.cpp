#include "ui/remote/LoginThrottle.h"

#include "common/output/UIGateway.h"
#include "net/IPUtil.h"

bool LoginThrottle::doorWaits(int64_t nowMs) {
    while (!doorFailures.empty() && nowMs - doorFailures.front() >= DOOR_WINDOW_MS) doorFailures.pop_front();
    return doorFailures.size() >= DOOR_MOST_FAILURES;
}

bool LoginThrottle::mayCheck(uint32_t ip, int64_t nowMs) {
    std::lock_guard<std::mutex> guard(mutex);
    auto found = addresses.find(ip);
    if (found != addresses.end() && nowMs < found->second.waitUntil) {
        found->second.refused++;
        found->second.lastSeen = nowMs;
        return false;
    }
    if (doorWaits(nowMs)) {
        doorRefused++;
        return false;
    }
    return true;
}

int64_t LoginThrottle::failed(uint32_t ip, int64_t nowMs) {
    std::lock_guard<std::mutex> guard(mutex);
    if (addresses.find(ip) == addresses.end() && addresses.size() >= MAX_ADDRESSES) {
        forgetStale(nowMs);
        if (addresses.size() >= MAX_ADDRESSES) {
            // Room is made by the address quiet longest.
            auto oldest = addresses.begin();
            for (auto it = addresses.begin(); it != addresses.end(); ++it)
                if (it->second.lastSeen < oldest->second.lastSeen) oldest = it;
            addresses.erase(oldest);
        }
    }
    Address& address = addresses[ip];
    if (address.failures > 0 && nowMs - address.waitUntil > FORGET_AFTER_MS) address.failures = 0;
    int64_t wait = FIRST_WAIT_MS;
    for (int i = 0; i < address.failures && wait < LONGEST_WAIT_MS; ++i) wait *= 2;
    if (wait > LONGEST_WAIT_MS) wait = LONGEST_WAIT_MS;
    address.failures++;
    address.waitUntil = nowMs + wait;
    address.lastSeen = nowMs;
    doorWaits(nowMs);
    doorFailures.push_back(nowMs);
    // Checks only happen while the door does not wait, but a caller may judge
    // without asking: the window keeps its bound all the same.
    while (doorFailures.size() > DOOR_MOST_FAILURES) doorFailures.pop_front();
    return wait;
}

void LoginThrottle::succeeded(uint32_t ip) {
    std::lock_guard<std::mutex> guard(mutex);
    auto found = addresses.find(ip);
    if (found == addresses.end()) return;
    // Refusals not reported yet are still reported.
    if (found->second.refused == 0) {
        addresses.erase(found);
        return;
    }
    found->second.failures = 0;
    found->second.waitUntil = 0;
}

std::vector<LoginThrottle::Report> LoginThrottle::dueReports(int64_t nowMs) {
    std::lock_guard<std::mutex> guard(mutex);
    std::vector<Report> due;
    Report others{Report::OTHER_ADDRESSES, 0, 0, 0};
    for (auto& [ip, address] : addresses) {
        if (address.refused == 0) continue;
        if (address.reported && nowMs - address.lastReport < REPORT_INTERVAL_MS) continue;
        if (due.size() < REPORTED_ADDRESSES) {
            due.push_back(Report{Report::ADDRESS, ip, address.refused, 1});
        } else {
            others.refused += address.refused;
            others.addresses++;
        }
        address.refused = 0;
        address.reported = true;
        address.lastReport = nowMs;
    }
    if (others.addresses > 0) due.push_back(others);
    if (doorRefused > 0 && (!reportedOnce || nowMs - lastReport >= REPORT_INTERVAL_MS)) {
        due.push_back(Report{Report::DOOR, 0, doorRefused, 0});
        doorRefused = 0;
        reportedOnce = true;
        lastReport = nowMs;
    }
    forgetStale(nowMs);
    return due;
}

void LoginThrottle::logDueReports(int64_t nowMs) {
    std::vector<Report> due = dueReports(nowMs);
    if (!g_uiGateway) return;
    for (const Report& report : due) {
        if (report.kind == Report::ADDRESS) {
            zq_str dotted;
            ipToString(report.ip, dotted);
            g_uiGateway->log("Controller logins from %s refused unchecked while it waits: %d", dotted.c_str(),
                             report.refused);
        } else if (report.kind == Report::OTHER_ADDRESSES) {
            g_uiGateway->log("Controller logins from %d more addresses refused unchecked while they wait: %d",
                             report.addresses, report.refused);
        } else {
            g_uiGateway->log("Controller logins refused unchecked while the door waits after %d wrong logins in %d s: %d",
                             static_cast<int>(DOOR_MOST_FAILURES), static_cast<int>(DOOR_WINDOW_MS / 1000),
                             report.refused);
        }
    }
}

int64_t LoginThrottle::waitLeft(uint32_t ip, int64_t nowMs) {
    std::lock_guard<std::mutex> guard(mutex);
    auto found = addresses.find(ip);
    if (found == addresses.end() || nowMs >= found->second.waitUntil) return 0;
    return found->second.waitUntil - nowMs;
}

size_t LoginThrottle::addressCount() {
    std::lock_guard<std::mutex> guard(mutex);
    return addresses.size();
}

void LoginThrottle::forgetStale(int64_t nowMs) {
    for (auto it = addresses.begin(); it != addresses.end();) {
        const Address& address = it->second;
        bool quiet = nowMs - address.waitUntil > FORGET_AFTER_MS && nowMs - address.lastSeen > FORGET_AFTER_MS;
        if (quiet && address.refused == 0) it = addresses.erase(it);
        else ++it;
    }
}

#pragma once
#include <cstdint>
#include <deque>
#include <mutex>

class GUIController;

// Keeps the controller door's connections that have not logged in yet within
// bounds: at most MAX_PENDING wait at a time (a new one closes the one that has
// waited longest, so a stream of silent connections cannot keep a real
// controller out; one from an address that logged in rightly before is closed
// only when every waiting one is), and a refused login is told on the console
// at most once per COMPLAINT_INTERVAL_MS, so a stream of bad logins cannot
// flood it.
class LoginGate {
public:
    static constexpr int MAX_PENDING = 8;
    static constexpr int64_t COMPLAINT_INTERVAL_MS = 5000;

    // A new connection that is to log in; trusted: from an address that
    // logged in rightly before.
    void arrived(GUIController* controller, bool trusted = false);
    // The connection logged in, was refused or is gone; unknown ones are ignored.
    void left(GUIController* controller);
    // Why a login was refused; each reason has its own interval.
    enum Complaint { BAD_LOGIN, ANOTHER_CONTROLLER, COMPLAINT_KINDS };
    // True when a refused login may be told now (and starts a new interval).
    bool mayComplain(Complaint kind, int64_t nowMs);
    int pendingCount();

private:
    std::mutex mutex;
    struct Pending {
        GUIController* controller;
        bool trusted;
    };
    std::deque<Pending> pending;
    bool complained[COMPLAINT_KINDS] = {};
    int64_t lastComplaint[COMPLAINT_KINDS] = {};
};

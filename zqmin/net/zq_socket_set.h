#pragma once
#include <poll.h>

#include <atomic>
#include <unordered_map>
#include <vector>

// Readiness flags of sockets and socket sets.
enum zq_ready_flags { ZQ_READABLE = 1, ZQ_WRITABLE = 2, ZQ_ERROR = 4 };

// Poll events for the flags asked; errors and hang-ups are always reported.
short zq_flags_to_events(int flags);
// The flags that returned events stand for: a hang-up or an invalid descriptor
// counts as an error.
int zq_events_to_flags(short events);

// Sockets waited on together.
class zq_socket_set {
public:
    // Waits up to timeout ms (negative: no limit): the number of ready entries,
    // 0 on time-out (or when only woken), -1 on failure.
    virtual int wait(int timeout) = 0;
    // Makes the current or next wait return at once; callable from any thread,
    // cheap when repeated before that wait.
    virtual void wake() = 0;
    virtual ~zq_socket_set() {}
};

// A poll array that grows 32 entries at a time, with one more hidden entry for
// the wake-up descriptor, always polled behind the sockets.
class linux_socket_set : public zq_socket_set {
public:
    linux_socket_set();
    ~linux_socket_set() override;
    linux_socket_set(const linux_socket_set&) = delete;
    linux_socket_set& operator=(const linux_socket_set&) = delete;

    int wait(int timeout) override;
    void wake() override;
    // Appends an entry (a descriptor already present is added again).
    void add(int descriptor, int flags);
    // Removes every entry of the descriptor, keeping the order of the others.
    void remove(int descriptor);
    // The flags asked that the last wait reported for the descriptor's first entry.
    int check(int descriptor, int flags);
    // Changes the flags asked for the descriptor's first entry, so that a socket
    // with nothing to send is not polled for "writable" and an idle wait sleeps.
    void set_flags(int descriptor, int flags);

    int count() const { return used; }
    int capacity() const { return allocated; }
    // True when the last wait ended because of wake().
    bool was_woken() const { return woken; }
    // The descriptors the last wait reported something for, in entry order: a
    // caller serving many sockets looks only at these.
    const std::vector<int>& ready() const { return ready_list; }

private:
    // The index of the descriptor's first entry, -1 when it has none.
    int entry_of(int descriptor) const;

    pollfd* entries;
    int used;
    int allocated;
    // An eventfd that wake() makes readable; -1 when it could not be made (the
    // waits then just time out).
    int wake_fd;
    // Set by the first wake() after a wait has taken the previous one, so that
    // repeated wakes write the descriptor once.
    std::atomic<bool> wake_pending;
    bool woken;
    // Descriptor -> index of its first entry, so that a check or a change of
    // flags costs the same however many sockets the set holds.
    std::unordered_map<int, int> first_entry;
    std::vector<int> ready_list;
};

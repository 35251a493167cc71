/*
 * Waits on many descriptors with one poll() and lets another thread cut that wait short. add() and
 * remove() keep the poll array and the map from descriptor to first entry in step; wait() polls
 * the array with the eventfd entry behind the sockets and lists what reported something, and
 * check() reads the results left in the same array. wake() makes the eventfd readable, and
 * wake_pending holds back further writes until a wait has taken the first.
 */
#include "zqmin/net/zq_socket_set.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "zqmin/memory/zq_memory.h"

short zq_flags_to_events(int flags) {
    short events = 0;
    if (flags & ZQ_READABLE) events |= POLLIN;
    if (flags & ZQ_WRITABLE) events |= POLLOUT;
    if (flags & ZQ_ERROR) events |= POLLERR;
    return events;
}

int zq_events_to_flags(short events) {
    int flags = 0;
    if (events & POLLIN) flags |= ZQ_READABLE;
    if (events & POLLOUT) flags |= ZQ_WRITABLE;
    // Data followed by a hang-up gives both flags: POLLIN | POLLHUP becomes 1 | 4 = 5.
    if (events & (POLLERR | POLLHUP | POLLNVAL)) flags |= ZQ_ERROR;
    return flags;
}

linux_socket_set::linux_socket_set()
    : entries(nullptr), used(0), allocated(0), wake_fd(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)),
      wake_pending(false), woken(false) {}

linux_socket_set::~linux_socket_set() {
    zq_free(entries);
    if (wake_fd >= 0) ::close(wake_fd);
}

int linux_socket_set::wait(int timeout) {
    ready_list.clear();
    for (int i = 0; i < used; i++) entries[i].revents = 0;
    // The wake-up entry follows the sockets; the array always has room for it.
    pollfd alone;
    // Before the first add() there is no array and used is 0, so the lone entry serves as slot 0.
    pollfd* all = entries ? entries : &alone;
    all[used].fd = wake_fd;
    all[used].events = POLLIN;
    all[used].revents = 0;
    int result = poll(all, static_cast<nfds_t>(used + 1), timeout < 0 ? -1 : timeout);
    woken = false;
    // An interrupting signal is a time-out, not a failure of the set.
    if (result < 0) return errno == EINTR ? 0 : result;
    if (result > 0)
        for (int i = 0; i < used; i++)
            if (entries[i].revents != 0) ready_list.push_back(entries[i].fd);
    if (all[used].revents != 0) {
        // Read first, then cleared: a wake() before the clear changed something
        // the caller is about to look at anyway, and every wake() after it
        // writes the descriptor again.
        uint64_t count;
        ssize_t ignored = ::read(wake_fd, &count, sizeof count);
        (void)ignored;
        wake_pending.store(false);
        woken = true;
        // poll() counted the wake-up entry too: two ready sockets and a wake give 3 - 1 = 2.
        result--;
    }
    return result;
}

void linux_socket_set::wake() {
    if (wake_fd < 0 || wake_pending.exchange(true)) return;
    uint64_t one = 1;
    ssize_t ignored = ::write(wake_fd, &one, sizeof one);
    (void)ignored;
}

void linux_socket_set::add(int descriptor, int flags) {
    if (used == allocated) {
        allocated += 32;
        // One slot beyond the capacity is for the wake-up entry: 32 sockets get 33 slots.
        entries = static_cast<pollfd*>(zq_realloc(entries, sizeof(pollfd) * (allocated + 1)));
    }
    entries[used].fd = descriptor;
    entries[used].events = zq_flags_to_events(flags);
    entries[used].revents = 0;
    // emplace() leaves an existing key alone, so a descriptor added twice still maps to its first
    // entry.
    first_entry.emplace(descriptor, used);
    used++;
}

void linux_socket_set::remove(int descriptor) {
    int kept = 0;
    for (int i = 0; i < used; i++)
        if (entries[i].fd != descriptor) entries[kept++] = entries[i];
    used = kept;
    // Entries behind a removed one have moved down, so the old indices no longer hold.
    first_entry.clear();
    for (int i = 0; i < used; i++) first_entry.emplace(entries[i].fd, i);
    // Otherwise ready() would go on naming the removed descriptor until the next wait.
    for (size_t i = 0; i < ready_list.size();)
        if (ready_list[i] == descriptor) ready_list.erase(ready_list.begin() + static_cast<long>(i));
        else i++;
}

int linux_socket_set::entry_of(int descriptor) const {
    auto found = first_entry.find(descriptor);
    return found == first_entry.end() ? -1 : found->second;
}

int linux_socket_set::check(int descriptor, int flags) {
    int i = entry_of(descriptor);
    return i < 0 ? 0 : zq_events_to_flags(entries[i].revents) & flags;
}

void linux_socket_set::set_flags(int descriptor, int flags) {
    int i = entry_of(descriptor);
    if (i >= 0) entries[i].events = zq_flags_to_events(flags);
}

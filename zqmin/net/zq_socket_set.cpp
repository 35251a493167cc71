#include "zqmin/net/zq_socket_set.h"

#include <cerrno>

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
    if (events & (POLLERR | POLLHUP | POLLNVAL)) flags |= ZQ_ERROR;
    return flags;
}

linux_socket_set::linux_socket_set() : entries(nullptr), used(0), allocated(0) {}

linux_socket_set::~linux_socket_set() { zq_free(entries); }

int linux_socket_set::wait(int timeout) {
    for (int i = 0; i < used; i++) entries[i].revents = 0;
    int result = poll(entries, static_cast<nfds_t>(used), timeout < 0 ? -1 : timeout);
    // An interrupting signal is a time-out, not a failure of the set.
    if (result < 0 && errno == EINTR) return 0;
    return result;
}

void linux_socket_set::add(int descriptor, int flags) {
    if (used == allocated) {
        allocated += 32;
        entries = static_cast<pollfd*>(zq_realloc(entries, sizeof(pollfd) * allocated));
    }
    entries[used].fd = descriptor;
    entries[used].events = zq_flags_to_events(flags);
    entries[used].revents = 0;
    used++;
}

void linux_socket_set::remove(int descriptor) {
    int kept = 0;
    for (int i = 0; i < used; i++)
        if (entries[i].fd != descriptor) entries[kept++] = entries[i];
    used = kept;
}

int linux_socket_set::check(int descriptor, int flags) {
    for (int i = 0; i < used; i++)
        if (entries[i].fd == descriptor) return zq_events_to_flags(entries[i].revents) & flags;
    return 0;
}

void linux_socket_set::set_flags(int descriptor, int flags) {
    for (int i = 0; i < used; i++)
        if (entries[i].fd == descriptor) {
            entries[i].events = zq_flags_to_events(flags);
            return;
        }
}

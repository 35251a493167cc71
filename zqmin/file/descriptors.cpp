/*
 * Tells how many descriptors the process may have open, and tests whether a given number is free
 * by taking them all for a moment.
 */
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <climits>
#include <vector>

#include "zqmin/file/zq_descriptors.h"

int zq_descriptor_limit() {
    struct rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return INT_MAX;
    return limit.rlim_cur > rlim_t(INT_MAX) ? INT_MAX : int(limit.rlim_cur);
}

bool zq_descriptors_available(int count) {
    if (count <= 0) return true;
    std::vector<int> taken;
    taken.reserve(size_t(count));
    // One open and count - 1 duplicates: a count of 3 takes one open and two fcntl calls.
    int first = open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (first >= 0) taken.push_back(first);
    while (first >= 0 && int(taken.size()) < count) {
        int next = fcntl(first, F_DUPFD_CLOEXEC, 0);
        if (next < 0) break;
        taken.push_back(next);
    }
    bool enough = int(taken.size()) == count;
    for (int fd : taken) close(fd);
    return enough;
}

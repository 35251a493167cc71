#include <cerrno>
#include <cstdio>
#include <unistd.h>

#include "zqmin/file/zq_file.h"
#include "zqmin/init/zq_global_order.h"

int zq_debug_file_class::read(void* buffer, int count) {
    if (count <= 0) return 0;
    return static_cast<int>(fread(buffer, static_cast<size_t>(count), 1, stdin));
}

int zq_debug_file_class::write(const void* buffer, int count) {
    if (count <= 0) return 0;
    // Text printed through stdio must come out before this direct write, also
    // when standard output is a pipe.
    fflush(stdout);
    const char* from = static_cast<const char*>(buffer);
    int done = 0;
    while (done < count) {
        ssize_t put = ::write(1, from + done, static_cast<size_t>(count - done));
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) return done > 0 ? done : -1;
        done += static_cast<int>(put);
    }
    return done;
}

// The console object is built before any application global and destroyed after
// them, so every global may print through it.
static zq_debug_file_class debug_object __attribute__((init_priority(ZQ_ORDER_DEBUG_OUTPUT)));
zq_file* zq_debug_output = &debug_object;

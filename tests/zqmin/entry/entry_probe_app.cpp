// A stand-in application for checking the process entry on its own: what it does
// is chosen by its first argument.
#include <cstdint>
#include <cstring>
#include <vector>

#include "zqmin/entry/zq_entry.h"
#include "zqmin/error/zq_error.h"
#include "zqmin/memory/zq_memory.h"
#include "zqmin/threads/linux/zq_threads.h"

static void throwingThread(void*) { zq_throw_error("boom"); }

static int probeApp() {
    std::vector<zq_str> args;
    zq_get_arguments(args);
    const char* what = args.size() > 1 ? args[1].c_str() : "";
    if (std::strcmp(what, "oom") == 0) {
        zq_malloc(SIZE_MAX / 2);
    } else if (std::strcmp(what, "thrown") == 0) {
        throw zq_err(zq_str("no location"));
    } else if (std::strcmp(what, "thread") == 0) {
        zq_add_thread(throwingThread, 0, nullptr);
        zq_wait_all_threads();
    } else if (std::strcmp(what, "args") == 0) {
        for (auto& a : args) zq_debug_print("[%s]", a.c_str());
    }
    return 0;
}

int main(int argc, char** argv) { return zq_run_main(argc, argv, probeApp); }

/*
 * Runs an application under a last-resort handler for zq_err, after recording the main thread and
 * the arguments it may ask for.
 */
#include "zqmin/entry/zq_entry.h"

#include <cstdio>

#include "zqmin/error/zq_error.h"
#include "zqmin/threads/linux/zq_threads.h"

int zq_run_main(int argc, char** argv, zq_application application) {
    zq_set_main_thread();
    zq_set_arguments(argc, argv);
    int status = 0;
    try {
        status = application();
    } catch (const zq_err& error) {
        const char* file;
        int line;
        // The position is kept per thread, so one recorded on another thread doesn't show here.
        zq_get_error_location(file, line);
        const char* message = error.message() ? error.message() : "";
        if (file)
            printf("Unrecoverable error at %s:%d : %s", file, line, message);
        else
            printf("Unrecoverable error");
        fflush(stdout);
        return 1;
    }
    return status;
}

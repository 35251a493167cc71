/*
 * Supplies the process's main, which records the main thread and the arguments before app_main
 * runs and turns an escaping zq_err into status 1.
 */
#include <cstdio>

#include "zqmin/error/zq_error.h"
#include "zqmin/threads/linux/zq_threads.h"

// The application main, defined by the core; returns the exit status.
extern int app_main();

int main(int argc, char** argv) {
    zq_set_main_thread();
    zq_set_arguments(argc, argv);
    int status = 0;
    // Only zq_err is caught; an exception of another type passes on out of main.
    try {
        status = app_main();
    } catch (const zq_err& error) {
        const char* file;
        int line;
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

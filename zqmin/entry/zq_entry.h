#pragma once

// The application's whole life; returns the process's exit status.
typedef int (*zq_application)();

// The process entry, called by the program's main with its arguments: records
// the main thread, copies the arguments (program name first) into the library's
// argument vector and runs the application. A zq_err that escapes it prints one
// line, with the main thread's last recorded position when there is one, and
// gives status 1.
int zq_run_main(int argc, char** argv, zq_application application);

#pragma once

// Examines one command-line argument; true when it is a console command line.
bool handleProgramArgument(const char* argument);
// The whole life of the program, run by the foundation library's entry;
// returns the exit status.
int app_main();

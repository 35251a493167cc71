#pragma once
#include "ui/console/ConClientApp.h"

// Tests of commands that list through the console's pager run with the client's
// console command set as the global Servant, as the program does; naming it here
// links it, with the other global objects, into the test program.
inline Servant* consoleServant() { return &g_conClientApp; }

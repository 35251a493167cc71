#pragma once

// The console commands that set the remote-controller settings. Each gets the
// whole command line, its first word being the command word.

// "aport [port]": sets the controller port for the next start, or shows it.
void cmdSetAdminPort(char* line);
// "pass [name password]": sets the controller login, or clears it.
void cmdSetAdminLogin(char* line);

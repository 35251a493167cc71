#pragma once

// The console commands that show or change the core's options, the pager and
// the verbose flag. Each gets the whole command line, its first word being the
// command word. Whole-number arguments must be exactly that: "12x" changes
// nothing and prints nothing.

// "mcon [n]": the most peer connections allowed, shown or set.
void cmdMaxConnections(char* line);
// "name [text]": the user name, shown or set (everything after the first blank).
void cmdSetName(char* line);
// "dumax [download upload]": the two limits in KB/s, shown or set.
void cmdSetSpeedLimits(char* line);
// "verbose [-]": verbose output on, or off with an argument starting with '-'.
void cmdVerbose(char* line);
// "line [speed]": the line's download speed in KB/s, shown or set.
void cmdSetLineSpeed(char* line);
// "lang name": loads the string table "name.str".
void cmdSetLanguage(char* line);
// "lines [n]": the pager's lines per page, shown or set.
void cmdScreenLines(char* line);
// Prints the text after "echo " unchanged; bound to no word.
void cmdEcho(char* line);

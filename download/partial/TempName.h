#pragma once
#include <cstdint>

#include "zqmin/string/zq_str.h"
#include "zqmin/threads/linux/zq_threads.h"

// Hands out the numbered data-file names of the single-file layout and moves
// finished files into a directory without replacing anything there. The one
// global object serialises both across threads.
class TempName {
public:
    // Numbered names on a clash: 2_ to 99_ in front of the name, then onward up
    // to this many before a move gives up.
    static constexpr unsigned MAX_NUMBERED = 9999;
    // Longest name kept from outside.
    static constexpr int MAX_NAME = 2047;

    TempName();
    TempName(const TempName&) = delete;
    TempName& operator=(const TempName&) = delete;

    // The next name "<number><extension>" (".part" when extension is null) free
    // in the directory; number gets its number. The counter never goes back, so
    // names are unique for the life of the process.
    void allocate(const char* directory, zq_str& out, const char* extension, uint32_t* number = nullptr);
    // Moves the file at from into the directory under name, reduced to a safe last
    // path component, or a numbered form of it when that is taken; an existing
    // file is never replaced, and a missing directory is made. True with out set
    // to the new path; false (printed with the cause) with out set to from and
    // error, when given, set to the cause (an errno).
    bool moveFile(const char* from, const char* name, const char* directory, zq_str& out, int* error = nullptr);

    uint32_t getCounter();

private:
    // Creates the candidate exclusively so that no other writer can take it
    // between the test and the move; 0, or the cause (an errno) when it can't.
    static int claim(const char* path);

    zq_mutex mutex;
    uint32_t counter;
};

extern TempName g_tempName;

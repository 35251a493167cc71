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
    // file is never replaced, and a missing directory is made. The new name is
    // on disk (the directory forced there) before this returns. Onto another
    // file system the file is copied to a temporary name of the directory
    // first ("." + tag + "." + process id + ".moving"), forced to the disk and
    // only then given its name, so that no name there ever holds less than the
    // whole file; the source goes last. True with out set to the new path;
    // false (printed with the cause) with out set to from and error, when
    // given, set to the cause (an errno).
    bool moveFile(const char* from, const char* name, const char* directory, zq_str& out, int* error = nullptr,
                  const char* tag = nullptr);
    // Deletes what moves of that tag into the directory left behind when their
    // process ended before they did.
    static void removeLeftovers(const char* directory, const char* tag);
    // The path a move of name into the directory tries as its number'th
    // choice (1: the name itself, then 2_ onward in front of it).
    static zq_str candidate(const char* directory, const char* name, unsigned number);

    uint32_t getCounter();

    // The suffix of the temporary names of moves across file systems.
    static constexpr const char* MOVING_SUFFIX = ".moving";
    // Whether name has the form of such a temporary ("." + tag + "." +
    // process id + ".moving"), of this process or another: it holds part of a
    // file on its way, never a file to share.
    static bool isMovingName(const char* name);

private:
    // Creates the candidate exclusively so that no other writer can take it
    // between the test and the move; 0, or the cause (an errno) when it can't.
    static int claim(const char* path);
    // Gives the file at from (on the directory's file system) the first free
    // name of the list, replacing nothing; 0 or the cause, with candidate set
    // to the name tried last.
    static int placeUnderFreeName(const char* from, const char* directory, const zq_str& safe, zq_str& candidate);

    zq_mutex mutex;
    uint32_t counter;
};

extern TempName g_tempName;

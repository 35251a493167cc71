#pragma once
#include <vector>

#include "zqmin/string/zq_str.h"

// What a cancelled download leaves on disk, gathered by the thread that
// cancels it, so that the files can be deleted on the record thread after
// any save of the download still under way there.
struct LeftoverFiles {
    std::vector<zq_str> files;
    // A directory where every part file "<number>.<k>.part" goes too (parts a
    // record that could not be used never made), and which is then removed
    // when nothing else is in it.
    zq_str directory;
    int number = 0;

    // Deletes them.
    void remove();
};

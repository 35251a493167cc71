#pragma once
#include <functional>

#include "zqmin/string/zq_str.h"

class MetaList;

// A saved state file that can't be read whole is moved aside under a new name
// before anything can write over it, so nothing it still holds is lost; what
// could be read is used all the same. One line names both files.
class DamagedFile {
public:
    // Kept-aside names: "<name>.damaged", then "<name>.damaged2" .. up to this;
    // an existing kept-aside file is never replaced.
    static constexpr int MAX_KEPT_ASIDE = 99;

    // Renames the file to the first free kept-aside name and prints one line
    // naming both (with the note, when given, at its end). Returns the new
    // name; empty when the file could not be moved (the line then says why):
    // it is then kept as it is, and its owner must not save over it.
    static zq_str keepAside(const char* path, const char* note = nullptr);

    // Loads a list from its file. A missing file is no damage: the list stays
    // empty. A file that can't be read whole is kept aside; the records read
    // before the damage stay in the list. False when the file was damaged;
    // keptInPlace (when given) is set when it could not be moved.
    static bool loadList(MetaList& list, const char* path, bool* keptInPlace = nullptr);
    // The same for a file that load reads (true when it read it whole).
    static bool loadWith(const char* path, const std::function<bool()>& load, bool* keptInPlace = nullptr);

    // Whether a regular file of that path exists. Something else there (a FIFO,
    // a device, a directory) is not read and is told in one line.
    static bool exists(const char* path);
    // The line for something other than a regular file where a file is read.
    static void notRegular(const char* path);
    // The line for a save left out because the damaged file stays in its place.
    static void reportKeptInPlace(const char* path);
};

/*
 * Merges the disk work of a replaced snapshot into the newer one as unions, leaving the newer
 * record, version and paths as they are.
 */
#include "download/partial/RecordSnapshot.h"

#include <algorithm>
#include <cstring>

namespace {

template <class T, class Same>
void addMissing(std::vector<T>& to, const std::vector<T>& from, Same same) {
    // Each item is checked against the growing list, so repeats within from go too: {1} with {2,
    // 2} gives {1, 2}.
    for (const T& item : from)
        if (std::none_of(to.begin(), to.end(), [&](const T& have) { return same(have, item); })) to.push_back(item);
}

bool samePath(const zq_str& a, const zq_str& b) { return std::strcmp(a.c_str(), b.c_str()) == 0; }

}  // namespace

void RecordSnapshot::takeOver(const RecordSnapshot& older) {
    addMissing(dataFiles, older.dataFiles, samePath);
    addMissing(directories, older.directories, samePath);
    addMissing(unsyncedParts, older.unsyncedParts, [](int a, int b) { return a == b; });
    newDirectory = newDirectory || older.newDirectory;
}

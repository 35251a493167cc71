#pragma once
// What the sharing tests read back from a ShareList.
#include <string>
#include <vector>

#include "transfer/ShareList.h"
#include "zqmin/string/zq_str.h"

// The shared directory paths, in list order.
inline std::vector<std::string> directoriesOf(ShareList& list) {
    LL copies;
    list.getDirectories(&copies);
    std::vector<std::string> out;
    while (zq_str* path = static_cast<zq_str*>(copies.removeAt(0))) {
        out.push_back(path->c_str());
        delete path;
    }
    return out;
}

// Loads arbitrary bytes as "friend.met", saves the friends read and loads them
// again: a damaged file is kept aside and gives the friends read before the
// damage, every friend read must come back, in order, and nothing may be read
// past the file.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "fuzz/quiet_ui.h"
#include "fuzz/record_fuzz_support.h"
#include "transfer/FriendList.h"

namespace {

// A directory of its own for the files, removed at exit.
struct PrivateDir {
    PrivateDir() {
        char pattern[] = "/tmp/fuzz-friend-met-XXXXXX";
        if (!mkdtemp(pattern)) abort();
        path = pattern;
    }
    ~PrivateDir() { rmdir(path.c_str()); }
    std::string path;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static FuzzQuietUI quiet;
    static PrivateDir dir;
    g_uiGateway = &quiet;
    if (size > k_fuzzMaxInput) return 0;
    std::string in = dir.path + "/in.met";
    std::string out = dir.path + "/out.met";
    FILE* file = std::fopen(in.c_str(), "wb");
    if (!file) abort();
    if (size) std::fwrite(data, 1, size, file);
    std::fclose(file);

    FriendList friends;
    // A damaged file is moved aside; the next input must not find it there.
    if (!friends.load(in.c_str())) std::remove((in + ".damaged").c_str());
    // Every friend takes at least its 22 fixed bytes and an empty tag list.
    fuzzCheck(static_cast<size_t>(friends.count()) * 26 <= size);
    for (int n = 1; n <= friends.count(); n++) {
        FriendCache* entry = friends.friendAt(n);
        fuzzCheck(entry && entry->getState() == FriendCache::NOT_CONNECTED && entry->dirCount() == 0);
        entry->getUser()->getName();
    }
    fuzzCheck(friends.save(out.c_str()));
    FriendList again;
    fuzzCheck(again.load(out.c_str()));
    fuzzCheck(again.count() == friends.count());
    for (int n = 1; n <= friends.count(); n++) {
        UserMeta* a = friends.friendAt(n)->getUser();
        UserMeta* b = again.friendAt(n)->getUser();
        // A low ID is stored as 0 with port 0.
        fuzzCheck(a->userHash == b->userHash && b->clientId == (a->hasLowId() ? 0 : a->clientId));
        fuzzCheck(b->port == (a->hasLowId() ? 0 : a->port));
        fuzzCheck(zq_strcmp(a->getName(), b->getName()) == 0);
    }
    std::remove(in.c_str());
    std::remove(out.c_str());
    return 0;
}

// The walk that "a+" runs on the hash thread: every subdirectory below a shared
// directory at any depth, depth first, without the names that start with '.',
// each directory once however many links lead to it; the lines for a folder
// that can't be listed and one already shared; a walk abandoned at a quit.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "tests/core/capture_ui.h"
#include "tests/transfer/sharing/share_test_support.h"
#include "tests/zqmin/file_test_support.h"
#include "transfer/ShareList.h"
#include "transfer/ShareTreeWalk.h"
#include "transfer/TransferOptions.h"
#include "zqmin/fs/zq_fs.h"

using namespace zqtest;

namespace {

class ShareTreeWalkTest : public ::testing::Test {
protected:
    void SetUp() override {
        root = dir.path("root");
        for (const char* sub : {"", "/a", "/a/a1", "/a/a1/deep", "/a/.hidden", "/a/.hidden/inside", "/b", "/.dot",
                                "/.dot/under", "/b/b1"})
            zq_mkdir((root + sub).c_str());
        write_file(root + "/a/file.txt", "not a directory");
        // Links back up the tree and across it: each directory is walked once.
        EXPECT_EQ(symlink("..", (root + "/a/a1/up").c_str()), 0);
        EXPECT_EQ(symlink(root.c_str(), (root + "/b/again").c_str()), 0);
        EXPECT_EQ(symlink((root + "/nowhere").c_str(), (root + "/b/dangling").c_str()), 0);
    }

    // Walks below root as "a+" does, root shared first.
    bool walk(std::function<bool()> keepGoing = nullptr) {
        EXPECT_TRUE(ShareTreeWalk::shareOne(shares, root.c_str()));
        ShareTreeWalk walker(shares, std::move(keepGoing));
        return walker.walk(root.c_str());
    }

    scratch_dir dir;
    std::string root;
    CaptureUI ui;
    ShareList shares;
};

}  // namespace

TEST_F(ShareTreeWalkTest, EverySubdirectoryOnceDepthFirstWithoutDotNames) {
    EXPECT_TRUE(walk());
    std::vector<std::string> shared = directoriesOf(shares);
    std::vector<std::string> sorted = shared;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(sorted, (std::vector<std::string>{root, root + "/a", root + "/a/a1", root + "/a/a1/deep", root + "/b",
                                                root + "/b/b1"}));
    // Depth first: each directory comes after its parent, and a subtree is
    // shared whole before the next directory beside it.
    ASSERT_EQ(shared.front(), root);
    auto at = [&](const std::string& p) { return std::find(shared.begin(), shared.end(), p) - shared.begin(); };
    EXPECT_EQ(at(root + "/a/a1"), at(root + "/a") + 1);
    EXPECT_EQ(at(root + "/a/a1/deep"), at(root + "/a") + 2);
    EXPECT_EQ(at(root + "/b/b1"), at(root + "/b") + 1);
    EXPECT_EQ(ui.shown(), "");
}

TEST_F(ShareTreeWalkTest, FoldersThatCantBeListedOrAreSharedAlreadyAreSaid) {
    std::string gone = root + "/gone";
    zq_mkdir(gone.c_str());
    shares.addDirectory((root + "/b/").c_str(), true);
    bool removed = false;
    // The walk has listed the root when it first asks; the folder goes then.
    EXPECT_TRUE(walk([&] {
        if (!removed) removed = rmdir(gone.c_str()) == 0;
        return true;
    }));
    ASSERT_TRUE(removed);
    EXPECT_NE(ui.printed.find("directory not valid: " + gone + "\n"), std::string::npos) << ui.printed;
    EXPECT_NE(ui.printed.find("directory already added.\n"), std::string::npos) << ui.printed;
    std::vector<std::string> shared = directoriesOf(shares);
    EXPECT_EQ(std::count(shared.begin(), shared.end(), gone), 0);
    EXPECT_EQ(shared.size(), 6u);

    // The top folder is only asked about: one that is not there is refused.
    ui.clear();
    EXPECT_FALSE(ShareTreeWalk::shareOne(shares, dir.path("missing").c_str()));
    EXPECT_EQ(ui.printed, "directory not valid: " + dir.path("missing") + "\n");
}

TEST_F(ShareTreeWalkTest, AQuitAbandonsTheWalkAndADeepTreeNeedsNoDeepStack) {
    EXPECT_FALSE(walk([&] { return shares.directoryCount() < 3; }));
    EXPECT_EQ(directoriesOf(shares).size(), 3u);

    // Far deeper than the walk could go by recursion on a thread's small stack.
    std::string deep = dir.path("deep");
    zq_mkdir(deep.c_str());
    std::string path = deep;
    const int levels = 400;
    for (int i = 0; i < levels; i++) {
        path += "/d";
        ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
    }
    ShareList chain;
    ShareTreeWalk walker(chain, nullptr);
    EXPECT_TRUE(walker.walk(deep.c_str()));
    EXPECT_EQ(chain.directoryCount(), levels);
}

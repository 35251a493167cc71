#include <string>
#include <vector>

#include "common/records/FileList.h"
#include "common/records/FileMeta.h"
#include "common/strings/XMLStringTable.h"
#include "core/CommandWords.h"
#include "core/Servant.h"
#include "common/output/UIGateway.h"
#include "transfer/HashThread.h"
#include "transfer/ShareList.h"
#include "transfer/ShareTreeWalk.h"
#include "transfer/TransferCommands.h"
#include "transfer/TransferGateway.h"
#include "zqmin/fs/zq_fs.h"

// The directory lists hold zq_str copies that the caller frees.
static void freePaths(LL& paths) {
    for (LLNode* n = nullptr; void* e = LL::nextElement(&paths, n);) delete static_cast<zq_str*>(e);
    paths.clear();
}

static void startPager() {
    if (g_servant) g_servant->getPager().start();
}

// The absolute form of a typed directory; a name that does not exist yet is
// put below the working directory.
static zq_str absolutePath(const char* typed) {
    zq_str path;
    zq_full_path(typed, path);
    if (!path.is_empty() && path.c_str()[0] != '/') {
        zq_str cwd;
        if (zq_get_cwd(cwd) && !cwd.is_empty()) {
            zq_str joined;
            joined.format("%s/%s", cwd.c_str(), path.c_str());
            path = joined;
        }
    }
    return path;
}

// The typed directory of "a" and "a+", or empty after the complaint.
static std::string typedDirectory(char* line) {
    std::string directory = CommandWords::rest(line);
    if (directory.empty()) g_uiGateway->print("%s\n", "Invalid arguments.");
    return directory;
}

void cmdAddShareDir(char* line) {
    std::string directory = typedDirectory(line);
    if (directory.empty()) return;
    zq_str path = absolutePath(directory.c_str());
    if (ShareTreeWalk::shareOne(*g_transferGateway.getShareList(), path.c_str())) g_transferGateway.requestRescan();
}

void cmdAddShareDirTree(char* line) {
    std::string directory = typedDirectory(line);
    if (directory.empty()) return;
    zq_str path = absolutePath(directory.c_str());
    // Only the folder itself is asked about here; its subfolders are walked by
    // the hash thread, which then sets the whole list again (saving
    // "share.dat" and rescanning), so a tree of any size costs the console nothing.
    if (ShareTreeWalk::shareOne(*g_transferGateway.getShareList(), path.c_str())) {
        g_hashThread.shareTree(path.c_str());
        return;
    }
    LL paths;
    g_transferGateway.listShareDirs(&paths);
    g_transferGateway.setShareDirs(&paths);
    freePaths(paths);
}

void cmdUnshareDir(char* line) {
    std::vector<std::string> words = CommandWords::split(line);
    int number = words.size() > 1 ? CommandWords::leadingNumber(words[1].c_str()) : 0;
    if (number == 0) {
        g_uiGateway->printLine("%s", g_xmlStringTable.text("invalidDirNum", "Invalid Directory number.").c_str());
        return;
    }
    LL paths;
    g_transferGateway.listShareDirs(&paths);
    if (number > 0 && number <= paths.count()) delete static_cast<zq_str*>(paths.removeAt(number - 1));
    g_transferGateway.setShareDirs(&paths);
    freePaths(paths);
}

void cmdViewShareDirs(char*) {
    startPager();
    LL paths;
    g_transferGateway.listShareDirs(&paths);
    int number = 1;
    for (LLNode* n = nullptr; void* e = LL::nextElement(&paths, n); ++number)
        g_uiGateway->printLine("(%d) %s", number, static_cast<zq_str*>(e)->c_str());
    freePaths(paths);
}

void cmdViewSharedFiles(char* line) {
    std::vector<std::string> words = CommandWords::split(line);
    FileList* shared = g_transferGateway.getSharedFiles();
    if (words.size() > 1) {
        int number = CommandWords::leadingNumber(words[1].c_str());
        // The record is read on the core thread, where the shared list changes.
        if (g_servant) g_servant->printMetaInfo(number > 0 ? shared->at(number - 1) : nullptr);
        return;
    }
    startPager();
    if (g_servant) g_servant->printFileList(shared);
}

void cmdRescan(char*) { g_transferGateway.requestRescan(); }

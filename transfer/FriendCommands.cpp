/*
 * Turns the console's friend commands into calls on the friend list. cmdFriends goes one level
 * deeper with each word: friends, directories, files and finally a download posted to the message
 * queue. Directory and file numbers refer to what is cached for the friend at that moment, so a
 * listing has to be fetched before its numbers can be used.
 */
#include "transfer/FriendCommands.h"

#include <string>
#include <vector>

#include "common/list/LL.h"
#include "common/records/FileList.h"
#include "common/records/FileMeta.h"
#include "common/records/UserMeta.h"
#include "common/strings/XMLStringTable.h"
#include "core/CommandWords.h"
#include "core/MessageQ.h"
#include "core/Servant.h"
#include "common/output/UIGateway.h"
#include "download/peer/ClientPool.h"
#include "download/peer/Peer.h"
#include "net/IPUtil.h"
#include "transfer/FriendList.h"

namespace {

zq_str keyed(const char* key, const char* english) { return g_xmlStringTable.text(key, english); }

void startPager() {
    if (g_servant) g_servant->getPager().start();
}

// "<text> <word>" for an index that names nothing.
void printInvalid(const char* key, const char* english, const std::string& word) {
    if (g_uiGateway) g_uiGateway->printLine("%s %s", keyed(key, english).c_str(), word.c_str());
}

int numberOf(const std::string& word) { return CommandWords::leadingNumber(word.c_str()); }

void listFriends() {
    startPager();
    // friendAt returns null past the last friend, which ends the loop.
    for (int n = 1; FriendCache* entry = g_friendList.friendAt(n); ++n) {
        UserMeta* user = entry->getUser();
        // A connected friend is shown by the peer's display name; for the others only the address
        // and port of the stored record are printed.
        if (Peer* peer = g_clientPool.getConnection(user)) {
            zq_str name;
            peer->displayName(name);
            g_uiGateway->printLine("(%d)\t%s\t [%s]", n, name.c_str(), keyed("connected", "connected").c_str());
        } else {
            zq_str address;
            ipToString(user->clientId, address);
            g_uiGateway->printLine("(%d)\t%s\t%d\t [%s]", n, address.c_str(), static_cast<int16_t>(user->port),
                                   keyed("disCon", "not connected").c_str());
        }
    }
}

// A new record of the browsed file (its tags and hash) becomes a download.
void download(FileMeta* file) {
    FileMeta* wanted = new FileMeta();
    // The qualified call runs the base class copy, and the hash is then set on its own.
    wanted->Meta::copyFrom(file);
    wanted->setFileHash(file->getFileHash());
    g_messageQ.post(MSG_DOWNLOAD_START, wanted);
}

}  // namespace

void cmdFriends(char* line) {
    if (!g_uiGateway) return;
    std::vector<std::string> words = CommandWords::split(line);
    if (words.size() < 2) {
        listFriends();
        return;
    }
    // Example: "gfr 2 3 5" picks friend 2, directory 3 and the file at index 4 of that directory,
    // and downloads it.
    FriendCache* entry = g_friendList.friendAt(numberOf(words[1]));
    if (!entry) {
        printInvalid("invalidFriendIndex", "Attempting to view invalid friend index:", words[1]);
        return;
    }
    UserMeta* user = entry->getUser();
    if (words.size() == 2 || (words.size() == 3 && words[2] == "r")) {
        bool refresh = words.size() == 3;
        // Without a refresh the cached directories may be printed right away, so the pager starts
        // first. A refresh skips the cached listing and asks the friend again.
        if (!refresh) startPager();
        g_friendList.browseDirs(user, refresh);
        return;
    }
    FriendCacheDir* directory = entry->dirAt(numberOf(words[2]));
    if (!directory) {
        printInvalid("invalidDirIndex", "Attempting to view invalid directory index:", words[2]);
        return;
    }
    // The same pattern one level down: three words show a directory's files, and a fourth word "r"
    // fetches them afresh. Any other fourth word is taken as a file number.
    if (words.size() == 3 || (words.size() == 4 && words[3] == "r")) {
        bool refresh = words.size() == 4;
        if (!refresh) startPager();
        g_friendList.browseFiles(user, directory->getName(), refresh);
        return;
    }
    int number = numberOf(words[3]);
    // Numbers below 1 never reach the list as a negative index; they get the same message as a
    // file that is not there.
    FileMeta* file = number >= 1 ? directory->getFiles()->at(number - 1) : nullptr;
    if (!file) {
        printInvalid("invalidDownloadFile", "Attempting to download invalid file:", words[3]);
        return;
    }
    download(file);
}

void cmdAddFriend(char* line) {
    if (!g_uiGateway) return;
    std::vector<std::string> words = CommandWords::split(line);
    if (words.size() < 2) {
        printInvalid("invalidPeerIndex", "invalid peer index:", "");
        return;
    }
    int number = numberOf(words[1]);
    if (number < 1) return;
    // The peer's user record is copied while the peer list is guarded. The friend list then works
    // from the copy, after the guard has ended.
    UserMeta copy;
    bool found = false;
    {
        LLsafe::Guard peers(g_clientPool.getPeerList());
        if (Peer* peer = static_cast<Peer*>(peers.get(number - 1))) {
            copy.assign(peer->getUser());
            found = true;
        }
    }
    if (!found) return;
    g_friendList.addFriend(&copy);
    g_uiGateway->printLine("%s", keyed("addedFriend", "added friend.").c_str());
}

void cmdRemoveFriend(char* line) {
    std::vector<std::string> words = CommandWords::split(line);
    // A missing number counts as 0 and does nothing; numbers out of range are turned away by
    // removeFriendAt.
    int number = words.size() > 1 ? numberOf(words[1]) : 0;
    if (number != 0) g_friendList.removeFriendAt(number);
}

/*
 * Carries out console commands on downloads: listing them, changing or dumping one, and adding a
 * source by address. Most commands split their line into words, turn the second word into a
 * position in the pool's list and look it up with downloadAt, while cmdShowPartial finds its
 * download by the hash in a link. Cancel, pause and resume are posted to the message queue,
 * whereas priorities are set on the pool at once. Input that names no download mostly ends the
 * command without a word.
 */
#include <cstdint>
#include <string>
#include <vector>

#include "common/records/FileMeta.h"
#include "common/records/UserMeta.h"
#include "common/strings/StringTable.h"
#include "common/strings/XMLStringTable.h"
#include "core/CommandWords.h"
#include "core/CoreOptions.h"
#include "core/MessageQ.h"
#include "core/Servant.h"
#include "common/output/UIGateway.h"
#include "download/DLPool.h"
#include "download/DLProgress.h"
#include "download/Download.h"
#include "download/partial/PartialFile.h"
#include "net/IPUtil.h"
#include "transfer/TransferCommands.h"
#include "transfer/FileLink.h"

// Index into the numbered string table, used in place of a download's own status while data is
// coming in.
static const int STATUS_TRANSFERRING = 14;
static const int DEFAULT_PEER_PORT = 4662;

static zq_str keyed(const char* key, const char* english) { return g_xmlStringTable.text(key, english); }

static void startPager() {
    if (g_servant) g_servant->getPager().start();
}

// Download number n (from 1) of the pool's list, or null.
static Download* downloadAt(int number) {
    // Stops zero and negative numbers before they become a negative list index; number 1 reads
    // index 0.
    if (number < 1) return nullptr;
    LLsafe::Guard list(g_dlPool.getDownloadList());
    return static_cast<Download*>(list.get(number - 1));
}

// The download may end before the message is handled; the message holds a
// reference that its handler (or its discard) gives back.
static void postChange(int type, Download* download) {
    download->addRef();
    g_messageQ.post(type, download);
}

// A rate other than zero wins over the stored status, so a download that is receiving shows text
// 14 whatever getStatus returns. A missing text becomes an empty string because the result goes
// straight into a "%s".
static const char* statusText(Download* download) {
    int index = download->getRate() != 0 ? STATUS_TRANSFERRING : download->getStatus();
    const char* text = g_xmlStringTable.get(index);
    return text ? text : "";
}

void cmdViewDownloads(char*) {
    startPager();
    g_uiGateway->printLine(
        "%s", keyed("viewDownHeader", "File Name\tStatus\tSize\tTransfered\tSpeed\tAvailable\tPriority").c_str());
    {
        // The inner block ends the guard before the totals are printed. Numbers follow the list
        // order from 1, the same count that downloadAt uses, so the number shown here is the one
        // to type in the other commands.
        LLsafe::Guard list(g_dlPool.getDownloadList());
        int number = 1;
        for (LLNode* n = nullptr; void* e = list.next(n); ++number) {
            Download* download = static_cast<Download*>(e);
            const char* name = download->getName();
            g_uiGateway->printLine("(%d) %s:", number, name ? name : "");
            // Sizes in KiB. What the file holds, not the bytes received: blocks
            // that came twice and data that failed its check count once or not at
            // all, so the figure never exceeds the size.
            PartialFile* partial = download->getPartialFile();
            int64_t transferred = partial ? static_cast<int64_t>(partial->heldBytes()) : 0;
            // Both sizes are divided as whole numbers, so 1535 bytes show as 1k and 1023 as 0k.
            // Availability is a fraction scaled to a percentage and cut off, not rounded: 0.5
            // gives 50%.
            g_uiGateway->printLine("\t\t%s\t%uk\t%uk\t%.2f\t%d%%\t%s", statusText(download),
                                   static_cast<unsigned>(download->getSize() / 1024),
                                   static_cast<unsigned>(transferred / 1024), download->getRate(),
                                   static_cast<int>(download->getAvailability() * 100), priorityName(download->getPriority()));
        }
    }
    g_uiGateway->printLine("%s: %.2f (%.2f)", keyed("total", "Total").c_str(), g_coreOptions.currentDownRate,
                           g_coreOptions.averageDownRate);
}

// Takes a download number and an action word. Fewer than three words do nothing, and of the bad
// numbers only 0 gets a message; a negative one falls out silently through downloadAt.
void cmdChangeDownload(char* line) {
    std::vector<std::string> words = CommandWords::split(line);
    if (words.size() < 3) return;
    int number = CommandWords::leadingNumber(words[1].c_str());
    if (number == 0) {
        g_uiGateway->printLine("%s", keyed("invalidDownNum", "Invalid Download number").c_str());
        return;
    }
    Download* download = downloadAt(number);
    if (!download) return;
    // Only the first character counts, so "p" and "pause" do the same. Case matters: 'h' sets high
    // priority and 'H' the highest. An unknown letter is ignored.
    switch (words[2][0]) {
    case 'c':
        postChange(MSG_DOWNLOAD_CANCEL, download);
        break;
    case 'p':
        postChange(MSG_DOWNLOAD_PAUSE, download);
        break;
    case 'r':
        postChange(MSG_DOWNLOAD_RESUME, download);
        break;
    case 'l':
        g_dlPool.setPriority(download, Download::PRIORITY_LOW);
        break;
    case 'n':
        g_dlPool.setPriority(download, Download::PRIORITY_NORMAL);
        break;
    case 'h':
        g_dlPool.setPriority(download, Download::PRIORITY_HIGH);
        break;
    case 'H':
        g_dlPool.setPriority(download, Download::PRIORITY_HIGHEST);
        break;
    case 'v':
        // The pager has to be running before showSources prints its lines.
        startPager();
        download->showSources();
        break;
    default:
        break;
    }
}

void cmdResetDownload(char* line) {
    std::vector<std::string> words = CommandWords::split(line);
    Download* download = words.size() > 1 ? downloadAt(CommandWords::leadingNumber(words[1].c_str())) : nullptr;
    if (!download) return;
    const char* name = download->getName();
    // The index-server source finder has nothing to reset.
    g_uiGateway->printLine("%s: %s", keyed("resetting", "Resetting").c_str(), name ? name : "");
}

// Words are the command, the download number, the address and an optional port, which is 4662 when
// left out.
void cmdAddSourceAddress(char* line) {
    std::vector<std::string> words = CommandWords::split(line);
    if (words.size() < 3) return;
    Download* download = downloadAt(CommandWords::leadingNumber(words[1].c_str()));
    if (!download) return;
    uint32_t ip = parseIP(words[2].c_str());
    int port = words.size() > 3 ? CommandWords::leadingNumber(words[3].c_str()) : DEFAULT_PEER_PORT;
    // The port is checked while it is still an int. After the cast to 16 bits 70000 would have
    // become 4464 and passed as a valid port.
    if (ip == 0 || port <= 0 || port > 65535) return;
    UserMeta user;
    // The numeric address itself serves as the client id of the new source.
    user.clientId = ip;
    user.port = static_cast<uint16_t>(port);
    download->addSource(&user, nullptr);
    const char* name = download->getName();
    g_uiGateway->printLine("%s: %s:%d to %s", keyed("adding", "Adding").c_str(), words[2].c_str(), port,
                           name ? name : "");
}

// Hands the whole line to the link parser instead of splitting it into words. The command word and
// the scheme both land in the piece before the first '|', which the parser does not examine.
void cmdShowPartial(char* line) {
    FileLink link = FileLink::parse(line);
    if (link.kind != FileLink::FILE) return;
    Download* download = g_dlPool.findDownload(link.hash);
    if (!download) return;
    // A download without a partial file prints nothing, but still has to reach the release below.
    if (PartialFile* partial = download->getPartialFile()) {
        g_uiGateway->printLine("\n%s:", keyed("partialFile", "Partial File").c_str());
        partial->dump();
        g_uiGateway->printLine("%s", keyed("downloadProg", "Download Progress:").c_str());
        download->getProgress().dump();
    }
    // Gives back the reference that came with findDownload. The early returns above hold no
    // download, so they have nothing to release.
    download->release();
}

void cmdShowSourceMap(char* line) {
    static const int SHOWN_BITS = 70;
    std::vector<std::string> words = CommandWords::split(line);
    if (words.size() < 3) return;
    Download* download = downloadAt(CommandWords::leadingNumber(words[1].c_str()));
    int source = CommandWords::leadingNumber(words[2].c_str());
    if (!download || source < 1 || source > download->getSources()->count()) return;
    PartialFile* partial = download->getPartialFile();
    if (!partial) return;
    // Room for 70 characters and the terminating zero; toText is given the full 71 bytes as its
    // limit.
    char bits[SHOWN_BITS + 1];
    partial->verifiedCrumbMap().toText(bits, sizeof bits);
    g_uiGateway->printLine("%s : you", bits);
}

void cmdDumpDownload(char* line) {
    std::vector<std::string> words = CommandWords::split(line);
    Download* download = words.size() > 1 ? downloadAt(CommandWords::leadingNumber(words[1].c_str())) : nullptr;
    // Either step may yield null, an unknown number or a download without a partial file, and both
    // end in no output.
    PartialFile* partial = download ? download->getPartialFile() : nullptr;
    if (partial) partial->getFileMeta()->dump(true);
}

/*
 * Ties typed console commands to the functions that carry them out, and holds the handlers that
 * need the search results or several subsystems at once. The constructor makes the object the
 * current servant, sends printed lines to its pager and fills the command table; the destructor
 * undoes the first two. The handlers are static and receive the typed line, so they reach the
 * result list through g_conClientApp. A download is not carried out here: a result number or a
 * link becomes a FileMeta record that is posted as MSG_DOWNLOAD_START.
 */
#include "ui/console/ConClientApp.h"

#include <string>
#include <vector>

#include "common/records/FileMeta.h"
#include "core/CommandWords.h"
#include "core/CoreOptions.h"
#include "core/MessageQ.h"
#include "common/output/UIGateway.h"
#include "server/ServerCommands.h"
#include "server/ServerGateway.h"
#include "server/ServerSettings.h"
#include "transfer/FriendCommands.h"
#include "transfer/TransferCommands.h"
#include "transfer/TransferOptions.h"
#include "transfer/TransferTest.h"
#include "transfer/FileLink.h"
#include "ui/console/OptionCommands.h"
#include "ui/remote/AdminCommands.h"
#include "ui/remote/AdminSettings.h"
#include "ui/tests/TestMaster.h"

ConClientApp::ConClientApp() {
    // Needed before commands run, because cmdHelp finds its pager through this pointer and not
    // through g_conClientApp. Another ConClientApp constructed later would take over both this
    // pointer and the line collector.
    g_servant = this;
    UIGateway::setLineCollector(&getPager());
    // Lookup follows the order of registration.
    addCommand("?", &ConClientApp::cmdHelp);
    // Handlers of other subsystems are free functions and those of this class are static members,
    // so both can be registered the same way, without an object to call them on.
    addCommand("a", &cmdAddShareDir);
    addCommand("a+", &cmdAddShareDirTree);
    addCommand("n", &cmdAddServer);
    addCommand("q", &Servant::cmdExit);
    addCommand("vr", &ConClientApp::cmdViewResults);
    addCommand("vm", &cmdViewServers);
    addCommand("vd", &cmdViewDownloads);
    addCommand("vu", &cmdViewUploads);
    addCommand("vs", &cmdViewShareDirs);
    addCommand("vf", &cmdViewSharedFiles);
    addCommand("vp", &cmdViewPeers);
    addCommand("vq", &cmdViewUploadQueue);
    addCommand("vpart", &cmdViewPartners);
    addCommand("u", &cmdUnshareDir);
    addCommand("b", &cmdRemoveServer);
    addCommand("c", &cmdConnect);
    addCommand("d", &ConClientApp::cmdDownload);
    addCommand("m", &cmdChangeDownload);
    addCommand("s", &cmdSearch);
    addCommand("xs", &cmdExtendSearch);
    addCommand("pass", &cmdSetAdminLogin);
    addCommand("dumax", &cmdSetSpeedLimits);
    addCommand("auto", &cmdAutoConnect);
    addCommand("recon", &cmdAutoReconnect);
    addCommand("name", &cmdSetName);
    addCommand("verbose", &cmdVerbose);
    addCommand("port", &cmdSetPort);
    addCommand("aport", &cmdSetAdminPort);
    addCommand("temp", &cmdSetTempDir);
    addCommand("in", &cmdSetIncomingDir);
    addCommand("line", &cmdSetLineSpeed);
    addCommand("vo", &ConClientApp::cmdViewOptions);
    addCommand("g", &cmdServerInfo);
    addCommand("x", &cmdDisconnect);
    addCommand("space", &cmdViewSpace);
    addCommand("lang", &cmdSetLanguage);
    addCommand("save", &cmdSaveCorrupted);
    addCommand("asr", &cmdAutoServerRemove);
    addCommand("mcon", &cmdMaxConnections);
    addCommand("lines", &cmdScreenLines);
    addCommand("dllink", &ConClientApp::cmdDownloadLink);
    addCommand("glist", &cmdGetServerList);
    addCommand("sc", &cmdStopConnecting);
    addCommand("cps", &ConClientApp::cmdPartStyle);
    addCommand("test", &ConClientApp::cmdRunTests);
    addCommand("master", &Servant::cmdMaster);
    addCommand("spass", &cmdServerPassword);
    addCommand("gfr", &cmdFriends);
    addCommand("afr", &cmdAddFriend);
    addCommand("rfr", &cmdRemoveFriend);
}

ConClientApp::~ConClientApp() {
    // The console interface hands every result over to the list, so the list
    // frees them.
    results.deleteAll();
    // Only the object that is still the current servant resets the globals, so one that has been
    // replaced leaves its successor's pointer and collector alone. Without the reset, g_servant
    // would point to a destroyed object and lines printed later would still go to its pager.
    if (g_servant == this) {
        g_servant = nullptr;
        UIGateway::setLineCollector(nullptr);
    }
}

// This table is written by hand and not derived from the commands registered in the constructor,
// so a command that is added, renamed or removed there needs its line changed here as well.
static const char* const HELP_TEXT[] = {
    "Commands: (optional arguments)",
    "add new server: n servername",
    "\tExample: n 192.168.0.10 4661",
    "b # : remove server",
    "\tExample: b 2",
    "connect: c (#) [# is the number displayed in the server view]",
    "\tExample: c",
    "\tExample: c 2",
    "search: s searchstring (-searchtype[Audio, Video, Image, Pro, Doc, Col ])",
    "\tExample: s fat day -Audio",
    "view results: vr",
    "extend search: xs",
    "space: show space available and the amount of space needed by downloads",
    "download: d # ",
    "\tExample: d 5",
    "view downloads: vd",
    "change download: m # [option] [# is the number displayed in the download view]",
    "\toptions: c -cancel the download",
    "\toptions: p -pause the download",
    "\toptions: r -resume the download",
    "\toptions: l -change download priority to low",
    "\toptions: n -change download priority to normal",
    "\toptions: h -change download priority to high",
    "\toptions: v -view the details of the download",
    "g\t\t: get server stats",
    "name [desired name]\t: change your user name",
    "temp [dirname]\t: sets the temp directory.",
    "in [dirname]\t: sets the incoming directory.",
    "lang [string table name]\t: changes the string table used.",
    "dumax # #\t: sets the maximum download and upload bandwidth.(in KB/sec)",
    "line #\t: Sets the maximum possible download speed of your line.(in KB/sec)",
    "auto (-)\t: sets auto connect on or off(-).",
    "save (-)\t: sets 'save corrupted complete downloads' on or off(-).",
    "asr (-)\t: sets 'automatically remove dead servers' on or off(-).",
    "mcon #\t: sets max. number of connections from peers allowed to your machine.",
    "dllink\t: starts a download from an trwk-link - usage:",
    "dllink trwk://|file|<filename>|<size in bytes>|<hash>|",
    "glist [url]\t: updates the server list from a URL",
    "pass (name password)\t: sets the name and password to allow a remote controller",
    "\t\t\t of this client. If name ans password are left blank then the username",
    "\t\t\t and password are cleared and no remote control is allowed.",
    "\tExample: pass vok pelmora",
    "verbose (-)\t: sets debugging messages on or off(-).",
    "port #\t: sets the port that you listen for other clients on. Takes effect upon restart.",
    "aport #\t: sets the port that you listen for controllers on. Takes effect upon restart.",
    "vo\tview options",
    "vu\tView Uploads",
    "vq\tView Upload Queue",
    "vm\tview servers",
    "vf\tview shared files",
    "vs\tview shared directories",
    "vp\tview connections to other clients",
    "a dirname\t:add shared directory.",
    "\tExample: a usr/movies",
    "a+ dirname\t:add shared directory include subdirectories",
    "\tExample: a+ c:\\program files",
    "unshared directory: u # ",
    "\tExample: u 7",
    "disconnect: x",
    "quit: q",
};

void ConClientApp::cmdHelp(char*) {
    // Paging has to start before the first line is printed. Without a servant this step is left
    // out and the text is printed all the same.
    if (g_servant) g_servant->getPager().start();
    for (const char* line : HELP_TEXT) g_uiGateway->printLine("%s", line);
}

// Lists the same container that cmdDownload indexes, so a number read from this view holds until
// the results change.
void ConClientApp::cmdViewResults(char*) { g_conClientApp.printFileList(&g_conClientApp.results); }

void ConClientApp::cmdDownload(char* line) {
    std::vector<std::string> words = CommandWords::split(line);
    // Typed numbers start at 1 and list positions at 0: "d 5" gives the number 5 and looks up
    // results.at(4). A missing argument gives 0, which the test below refuses together with
    // negative numbers.
    int number = words.size() > 1 ? CommandWords::leadingNumber(words[1].c_str()) : 0;
    FileList& results = g_conClientApp.results;
    // Stays null when there is no argument, the number is below 1 or the list yields no record, so
    // one check below covers all these cases.
    FileMeta* copy = nullptr;
    // The list changes only on the core thread, where typed commands run too.
    if (number > 0)
        if (FileMeta* record = results.at(number - 1)) copy = new FileMeta(*record);
    if (!copy) {
        g_uiGateway->printLine("%s", "Invalid Result number\n");
        return;
    }
    // The message carries a copy because CLUI::searchResults deletes the listed records when new
    // results arrive, which may happen before the message is handled.
    g_messageQ.post(MSG_DOWNLOAD_START, copy);
}

// Acts on what FileLink::parse finds in the line, which it gets whole, command word included: a
// file link starts a download, a server link adds a server.
void ConClientApp::cmdDownloadLink(char* line) {
    FileLink link = FileLink::parse(line);
    switch (link.kind) {
    // Nothing to act on is not an error, so the command ends without output.
    case FileLink::NOTHING:
        return;
    case FileLink::FILE: {
        // The record starts empty and gets the three things taken from the link: name, size and
        // hash. It then goes out in the same message as a chosen search result.
        FileMeta* record = new FileMeta();
        record->setName(link.name.c_str());
        record->setSize(link.size);
        record->setFileHash(link.hash);
        g_messageQ.post(MSG_DOWNLOAD_START, record);
        return;
    }
    case FileLink::SERVER:
        g_serverGateway.addServer(link.ip, link.port);
        return;
    // Any other kind is reported with the text the link object itself supplies.
    default:
        g_uiGateway->printLine("%s", link.errorText());
        return;
    }
}

void ConClientApp::cmdViewOptions(char*) {
    UIGateway* ui = g_uiGateway;
    // The number of tabs depends on the length of the label, so that with tab stops every 8
    // columns the values line up at column 24: "Name:" has 5 characters and takes three tabs, "Max
    // Download Speed:" has 19 and takes one.
    ui->printLine("Name:\t\t\t%s", g_coreOptions.getUserName());
    ui->printLine("AdminName:\t\t%s", g_adminSettings.getName().c_str());
    ui->printLine("AdminPass:\t\t%s", g_adminSettings.getPassword().c_str());
    ui->printLine("AdminPort:\t\t%d", g_adminSettings.getDoorPort());
    ui->printLine("Max Download Speed:\t%.2f", g_coreOptions.getDownloadLimit());
    ui->printLine("Max Upload Speed:\t%.2f", g_coreOptions.getUploadLimit());
    ui->printLine("Line Speed Down:\t%.2f", g_coreOptions.lineSpeed);
    ui->printLine("Door Port:\t\t%d", g_transferOptions.getPort());
    ui->printLine("AutoConnect:\t\t%d", g_serverSettings.autoConnect);
    ui->printLine("AutoReconnect:\t\t%d", g_serverSettings.recon);
    // This setting is held by the interface object and not by an options object, so it is asked of
    // the same ui that prints it.
    ui->printLine("Verbose:\t\t%d", ui->isVerbose() ? 1 : 0);
    ui->printLine("SaveCorrupted:\t\t%d", g_transferOptions.getSaveCor());
    ui->printLine("AutoServerRemove:\t%d", g_serverSettings.servRemove);
    ui->printLine("MaxConnections:\t\t%d", g_coreOptions.getMaxConnections());
    ui->printLine("ScreenLines:\t\t%d", g_conClientApp.getPager().getLinesPerPage());
}

// The split words include the command itself, so "cps" alone counts 1 and gives false, while "cps
// 1" and even "cps 0" count 2 and give true.
void ConClientApp::cmdPartStyle(char* line) {
    // Any argument chooses one data file per download; none, a directory of parts.
    g_coreOptions.setPartStyle(CommandWords::split(line).size() > 1);
}

void ConClientApp::cmdRunTests(char*) {
    // A new master for each run, so repeating the command does not add the tests a second time.
    // They have to be added before runAll.
    TestMaster master;
    master.addStandardTests();
    master.addTest(new TransferTest);
    master.runAll();
}

#include "ui/console/ConClientApp.h"

#include "core/UIGateway.h"
#include "ui/remote/AdminCommands.h"

ConClientApp::ConClientApp() {
    g_servant = this;
    // Lookup follows the order of registration.
    addCommand("?", &ConClientApp::cmdHelp);
    addCommand("q", &Servant::cmdExit);
    addCommand("pass", &cmdSetAdminLogin);
    addCommand("aport", &cmdSetAdminPort);
    addCommand("master", &Servant::cmdMaster);
}

ConClientApp::~ConClientApp() {
    if (g_servant == this) g_servant = nullptr;
}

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
    if (g_servant) g_servant->getPager().start();
    for (const char* line : HELP_TEXT) g_uiGateway->printLine("%s", line);
}

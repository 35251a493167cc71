#include <csignal>
#include <cstdio>
#include <vector>

#include "app/ClcHandler.h"
#include "app/app_main.h"
#include "common/meta/OneByteTags.h"
#include "core/ConsoleInput.h"
#include "core/CoreOptions.h"
#include "net/CoreThread.h"
#include "core/Servant.h"
#include "common/output/UIGateway.h"
#include "core/WorkDirLock.h"
#include "download/DownloadEvents.h"
#include "server/ServerGateway.h"
#include "transfer/TransferGateway.h"
#include "transfer/UploadPool.h"
#include "ui/console/CLUI.h"
#include "ui/remote/AdminSettings.h"
#include "ui/remote/TarnTCPUI.h"
#include "zqmin/error/zq_error.h"
#include "zqmin/file/zq_file.h"
#include "zqmin/fs/zq_fs.h"
#include "zqmin/init/zq_init.h"
#include "zqmin/threads/linux/zq_threads.h"

static const char* const VERSION = "0.50.1";

// The files the program saves in its base directory.
static const char* const SAVED_FILES[] = {"pref.met", "server.met", "known.met", "friend.met", "share.dat",
                                          "uploadq.dat"};

// Temporary copies of those files that a save cut short by a crash left behind.
static void removeStaleSaves(const char* baseDir) {
    for (const char* name : SAVED_FILES) {
        zq_str path;
        path.format("%s/%s", baseDir, name);
        zq_safe_file::remove_stale_temps(path.c_str());
    }
}

// False when another client uses the working directory. A directory where no
// lock file can be made (read-only) is used all the same, with one line.
static bool takeWorkDirLock(WorkDirLock& lock) {
    zq_str directory;
    zq_get_cwd(directory);
    switch (lock.acquire(directory.c_str())) {
    case WorkDirLock::HELD:
        return true;
    case WorkDirLock::IN_USE:
        printf("The working directory %s is in use by another Tarnwick (locked through %s); exiting.\n",
               directory.c_str(), lock.path().c_str());
        return false;
    case WorkDirLock::UNAVAILABLE:
        printf("Warning: the working directory %s can't be locked (%s: %s); another Tarnwick started here "
               "would not be stopped.\n",
               directory.c_str(), lock.path().c_str(), lock.reason().c_str());
        return true;
    }
    return true;
}

bool handleProgramArgument(const char* argument) {
    switch (argument[0]) {
    case '-':
        // The remote-controller front end takes the console's place; a second
        // "-" would only open a second door on the same port.
        if (!dynamic_cast<TcpipUI*>(g_uiGateway.get())) {
            TarnTCPUI* remote = new TarnTCPUI(g_uiGateway, g_coreUI, g_transferUI, g_serverUI);
            g_uiGateway = remote;
            g_coreThread.setUI(remote);
            g_transferGateway.setUI(remote);
            g_serverGateway.setUI(remote);
        }
        return false;
    case 'w': {
        int seconds = 0;
        if (sscanf(argument, "w%d", &seconds) != 1) seconds = 0;
        zq_debug_print("Waiting %d\n", seconds);
        if (seconds > 0) ConsoleInput::sleepInterruptible(seconds * 1000);
        return false;
    }
    case '!':
        // A run without prompt, until the program is told to quit.
        while (g_servant->isRunning()) {
            ConsoleInput::sleepInterruptible(1000);
            if (ConsoleInput::stopRequested()) g_servant->stopRunning();
            g_servant->askExitIfRequested();
        }
        return false;
    default:
        return true;
    }
}

int app_main() {
    // Start-up.
    // Every line reaches standard output when it is printed, in order with the
    // library's direct prints, also when the output is a pipe or a file that a
    // script or a service manager watches.
    setvbuf(stdout, nullptr, _IONBF, 0);
    // Before any file of the working directory is read or written: a second
    // client there would overwrite the first one's files.
    WorkDirLock lock;
    if (!takeWorkDirLock(lock)) return 1;
    signal(SIGPIPE, SIG_IGN);
    ConsoleInput::installSignalHandlers();
    zq_init();
    g_coreThread.loadStringTable();
    initSpecialTags();
    g_servant->registerTypes(&g_messageQ);
    g_clcHandler.registerTypes(&g_messageQ);

    CLUI* clui = new CLUI();
    g_uiGateway = clui;
    g_coreThread.setUI(clui);
    g_coreThread.start();

    g_transferGateway.setUI(clui);
    g_transferGateway.start();

    g_serverUI = clui;
    g_networkGateway = &g_serverGateway;
    g_serverGateway.setUI(clui);
    g_serverGateway.start();

    ControllerGateway::load();

    zq_str logPath;
    logPath.format("%s/log.txt", g_coreOptions.getBaseDir());
    zq_unlink(logPath.c_str());
    zq_unlink(UIGateway::keptLogName(logPath.c_str()).c_str());
    g_uiGateway->setLogFile(logPath.c_str());
    g_uiGateway->log("Start Tarnwick");

    removeStaleSaves(g_coreOptions.getBaseDir());
    g_messageQ.post(MSG_LOAD_SETTINGS, nullptr);

    std::vector<zq_str> arguments;
    zq_get_arguments(arguments);
    for (size_t i = 1; i < arguments.size(); ++i) {
        const char* argument = arguments[i].c_str() ? arguments[i].c_str() : "";
        if (handleProgramArgument(argument)) {
            // Executed on the core thread like a typed line, so that the options are
            // never used by two threads at once; a "q" leaves its question to us.
            g_servant->postConsoleLine(argument);
            while (!g_servant->isDone()) zq_sleep_ms(100);
            g_servant->askExitIfRequested();
        }
    }

    // One write, so that a background line (the hash thread's) never lands
    // between the two welcome lines.
    zq_debug_print("Welcome to Tarnwick command line client %s\n"
                   "Enter commands at any time (type '?' for help)\n", VERSION);
    while (g_servant->isRunning()) {
        if (ConsoleInput::stopRequested()) {
            g_servant->stopRunning();
            break;
        }
        g_servant->prompt();
    }

    // Shut-down.
    g_uploadPool.endBeforeStop();
    g_coreThread.stopThread();
    // A server-list fetch under way ends at once.
    g_serverGateway.getListFetch().stop();
    zq_wait_all_threads();
    ControllerGateway::save();
    g_serverGateway.stop();
    g_transferGateway.stop();
    g_coreThread.stop();
    g_uiGateway->logRepeatCounts();
    g_uiGateway->log("End Tarnwick");
    // The controller interface goes once its door and controllers are gone with
    // the socket pool, and before the console it passes output to.
    UIGateway* last = g_uiGateway;
    g_uiGateway = nullptr;
    g_coreUI = nullptr;
    g_transferUI = nullptr;
    g_downloadEvents = nullptr;
    g_serverUI = nullptr;
    if (last != clui) delete last;
    delete clui;
    zq_uninit();
    return 0;
}

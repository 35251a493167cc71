#pragma once
#include <atomic>
#include <string>
#include <vector>
#include "common/output/UIGateway.h"
#include "zqmin/threads/linux/zq_threads.h"

// Collects the lines of a listing command and shows them page by page on the
// main thread once the command is done. Lines may come from any thread. Only a
// command of the console's own may start collecting: the console shows what it
// collected, and nobody would show a controller's listing.
class PageViewer : public LineCollector {
public:
    static constexpr int MAX_LINES = 1000;

    // Tells whether the command now being executed is one of the console's
    // own, for as long as this object lives (around one execution).
    class ConsoleCommand {
    public:
        ConsoleCommand(PageViewer& viewer, bool own) : pager(viewer) { pager.consoleCommand.store(own); }
        ~ConsoleCommand() { pager.consoleCommand.store(false); }
        ConsoleCommand(const ConsoleCommand&) = delete;
        ConsoleCommand& operator=(const ConsoleCommand&) = delete;

    private:
        PageViewer& pager;
    };

    PageViewer();
    virtual ~PageViewer();

    // Starts collecting, when a command of the console's own is running.
    void start();
    bool isActive();
    // Collects the line when active; false when it was not taken (not active).
    bool addLine(const char* text) override;
    void show();
    void setLinesPerPage(int lines);
    int getLinesPerPage() const { return linesPerPage; }
    int collectedCount();

private:
    zq_mutex mutex;
    std::vector<std::string> lines;
    bool overflowed;
    // Set by an option command on the core thread (a controller's too) while the
    // main thread may be showing a listing.
    std::atomic<int> linesPerPage;
    bool active;
    std::atomic<bool> consoleCommand;
};

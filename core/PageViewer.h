#pragma once
#include <atomic>
#include <string>
#include <vector>
#include "zqmin/threads/linux/zq_threads.h"

// Collects the lines of a listing command and shows them page by page on the
// main thread once the command is done. Lines may come from any thread.
class PageViewer {
public:
    static constexpr int MAX_LINES = 1000;

    PageViewer();
    virtual ~PageViewer();

    void start();
    bool isActive();
    // Collects the line when active; false when it was not taken (not active).
    bool addLine(const char* text);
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
};

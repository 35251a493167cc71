/*
 * Buffers lines between start and show, then prints them page by page, waiting for a key between
 * pages. The mutex guards the buffer and its two flags, while the printing and the key waits work
 * on lines already swapped out, so other threads are not held up by a user who is reading.
 */
#include "core/PageViewer.h"

#include "core/ConsoleInput.h"
#include "common/output/UIGateway.h"

static const char* const PAGER_FULL = "PageViewer is full...";
static const char* const PAGER_QUESTION = "press space bar for next page, 'q' to quit";

PageViewer::PageViewer() : overflowed(false), linesPerPage(24), active(false), consoleCommand(false) {}

PageViewer::~PageViewer() {}

void PageViewer::start() {
    if (!consoleCommand.load()) return;
    zq_mutex_guard g(mutex);
    active = true;
    lines.clear();
    overflowed = false;
}

bool PageViewer::isActive() {
    zq_mutex_guard g(mutex);
    return active;
}

int PageViewer::collectedCount() {
    zq_mutex_guard g(mutex);
    return static_cast<int>(lines.size());
}

bool PageViewer::addLine(const char* text) {
    zq_mutex_guard g(mutex);
    if (!active) return false;
    if (!text) return true;
    // The 1001st line is dropped but still reported as taken; show mentions the overflow after the
    // last page.
    if (static_cast<int>(lines.size()) >= MAX_LINES)
        overflowed = true;
    else
        lines.emplace_back(text);
    return true;
}

// A page size below 1 would never advance (or, read unsigned, show everything as
// one page); it counts as one line per page.
void PageViewer::setLinesPerPage(int n) { linesPerPage = n < 1 ? 1 : n; }

void PageViewer::show() {
    std::vector<std::string> shown;
    bool full;
    {
        zq_mutex_guard g(mutex);
        if (!active) return;
        active = false;
        shown.swap(lines);
        full = overflowed;
        overflowed = false;
    }
    UIGateway* ui = g_uiGateway;
    if (!ui) return;
    size_t at = 0;
    // Read once, so a page size changed during the listing applies from the next one.
    const size_t page = static_cast<size_t>(linesPerPage);
    // Strictly greater, so no question follows the last page: with 24 per page, 48 lines ask once
    // and 50 lines ask twice.
    while (shown.size() - at > page) {
        for (size_t end = at + page; at < end; ++at) ui->printLine("%s", shown[at].c_str());
        ui->printFlush("%s", PAGER_QUESTION);
        ConsoleInput::clearInput();
        int key;
        do {
            key = ConsoleInput::readKey();
        } while (key != -1 && key != ' ' && key != 'q' && key != 'Q');
        ui->printFlush("\n");
        if (key != ' ') return;   // 'q', or the end of input, stops the listing
    }
    for (; at < shown.size(); ++at) ui->printLine("%s", shown[at].c_str());
    if (full) ui->printLine("%s", PAGER_FULL);
}

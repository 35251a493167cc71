#include "common/output/UIGateway.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <string>

#include "common/text/TextUtil.h"
#include "zqmin/file/zq_file.h"
#include "zqmin/fs/zq_fs.h"

PublishedPointer<UIGateway> g_uiGateway;
PublishedPointer<CoreUI> g_coreUI;

static std::atomic<LineCollector*> lineCollector{nullptr};

void UIGateway::setLineCollector(LineCollector* collector) { lineCollector.store(collector); }

UIGateway::UIGateway() : verbose(false) {}

UIGateway::~UIGateway() {}

static std::string formatted(const char* format, va_list args) {
    va_list copy;
    va_copy(copy, args);
    int n = vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    if (n <= 0) return std::string();
    std::string out(static_cast<size_t>(n) + 1, '\0');
    vsnprintf(out.data(), out.size(), format, args);
    out.resize(static_cast<size_t>(n));
    return out;
}

// Texts from peers and servers (names, file names, messages) are printed as they
// arrived: control characters other than tab and line breaks, 8-bit ones and
// malformed UTF-8 included, would let them move the cursor or reprogram the
// terminal, so they are shown as '?'.
static void writeConsole(std::string text) {
    maskConsoleBytes(text, true);
    fwrite(text.data(), 1, text.size(), stdout);
}

void UIGateway::vPrintLine(const char* format, va_list args) {
    std::string line = formatted(format, args);
    // While a listing is collected, its lines go to the pager whole, whatever their length.
    LineCollector* pager = lineCollector.load();
    if (pager && pager->addLine(line.c_str())) return;
    writeConsole(line + "\n");
}

void UIGateway::vPrint(const char* format, va_list args) { writeConsole(formatted(format, args)); }

void UIGateway::printLine(const char* format, ...) {
    va_list args;
    va_start(args, format);
    vPrintLine(format, args);
    va_end(args);
}

void UIGateway::print(const char* format, ...) {
    va_list args;
    va_start(args, format);
    vPrint(format, args);
    va_end(args);
}

void UIGateway::verbosePrint(const char* format, ...) {
    if (!verbose) return;
    va_list args;
    va_start(args, format);
    vPrint(format, args);
    va_end(args);
}

void UIGateway::printFlush(const char* format, ...) {
    va_list args;
    va_start(args, format);
    vPrint(format, args);
    va_end(args);
    fflush(stdout);
}

void UIGateway::vLog(const char* format, va_list args) {
    if (logFileName.is_empty()) return;
    std::string line = formatted(format, args);
    time_t now = time(nullptr);
    char stamp[64];
    struct tm local;
    localtime_r(&now, &local);
    // The form of ctime() without its line break, e.g. "Thu Dec 10 03:15:08 2026".
    if (!asctime_r(&local, stamp)) stamp[0] = 0;
    std::string text = "[ ";
    text += stamp;
    if (!text.empty() && text.back() == '\n') text.pop_back();
    text += " ]: ";
    text += line;
    text += "\n";
    // Opened per line so that the file is complete at every moment.
    FILE* f = openLog();
    if (!f) return;
    fwrite(text.data(), 1, text.size(), f);
    fclose(f);
}

void UIGateway::log(const char* format, ...) {
    va_list args;
    va_start(args, format);
    vLog(format, args);
    va_end(args);
}

void UIGateway::logRaw(const void* bytes, int length) {
    if (logFileName.is_empty() || length <= 0) return;
    FILE* f = openLog();
    if (!f) return;
    fwrite(bytes, 1, static_cast<size_t>(length), f);
    fclose(f);
}

FILE* UIGateway::openLog() {
    int descriptor = zq_open_own_file(logFileName.c_str(), ZQ_WRITE | ZQ_APPEND);
    FILE* f = descriptor >= 0 ? fdopen(descriptor, "a") : nullptr;
    if (f) return f;
    int error = errno;
    if (descriptor >= 0) close(descriptor);
    // Told once: every later line would fail the same way.
    if (!logTroubleTold.exchange(true))
        printLine("ERROR: couldn't write the log %s: %s", logFileName.c_str(),
                  zq_open_trouble(logFileName.c_str(), error).c_str());
    return nullptr;
}

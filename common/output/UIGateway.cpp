#include "common/output/UIGateway.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "common/text/TextUtil.h"
#include "zqmin/file/zq_file.h"
#include "zqmin/fs/zq_fs.h"
#include "zqmin/threads/linux/zq_threads.h"

PublishedPointer<UIGateway> g_uiGateway;
PublishedPointer<CoreUI> g_coreUI;

static std::atomic<LineCollector*> lineCollector{nullptr};

void UIGateway::setLineCollector(LineCollector* collector) { lineCollector.store(collector); }

UIGateway::UIGateway() : verbose(false) {}

// What was left out of the log since the last count is counted at the end too.
UIGateway::~UIGateway() { logRepeatCounts(); }

void UIGateway::logRepeatCounts() {
    if (logFileName.is_empty()) return;
    std::lock_guard<std::mutex> guard(logMutex);
    writeRepeatCounts(true);
}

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

static std::string logStamp() {
    time_t now = time(nullptr);
    char stamp[64];
    struct tm local;
    localtime_r(&now, &local);
    // The form of ctime() without its line break, e.g. "Thu Dec 10 03:15:08 2026".
    if (!asctime_r(&local, stamp)) stamp[0] = 0;
    std::string text = "[ ";
    text += stamp;
    if (text.back() == '\n') text.pop_back();
    return text + " ]: ";
}

// The last component of a path.
static const char* lastComponent(const char* path) {
    const char* slash = strrchr(path, '/');
    return slash ? slash + 1 : path;
}

zq_str UIGateway::keptLogName(const char* logFile) {
    zq_str name;
    name.format("%s.old", logFile ? logFile : "");
    return name;
}

FILE* UIGateway::startNewLog(FILE* full, int64_t size) {
    zq_str kept = keptLogName(logFileName.c_str());
    int moved = zq_rename(logFileName.c_str(), kept.c_str());
    // A log that can't be moved aside is dropped rather than silencing what comes.
    int removed = moved == 0 ? 0 : (zq_unlink(logFileName.c_str()) ? 0 : errno);
    char first[LOG_LAST_LINE_ROOM];
    if (moved == 0) {
        snprintf(first, sizeof first, "log.txt reached its limit of %lld bytes: the lines before are in %s",
                 static_cast<long long>(logCap), lastComponent(kept.c_str()));
    } else if (removed == 0) {
        snprintf(first, sizeof first, "log.txt reached its limit of %lld bytes: the lines before are gone (%s)",
                 static_cast<long long>(logCap), zq_error_text(moved).c_str());
    } else {
        // Neither: the full log ends here, saying why.
        logFull = true;
        snprintf(first, sizeof first, "log.txt reached its limit of %lld bytes and can't be moved aside (%s): "
                 "nothing more is logged until the next start",
                 static_cast<long long>(logCap), zq_error_text(moved).c_str());
        std::string line = logStamp() + first + "\n";
        if (size + static_cast<int64_t>(line.size()) <= logCap) fwrite(line.data(), 1, line.size(), full);
        fclose(full);
        return nullptr;
    }
    fclose(full);
    FILE* fresh = openLog();
    if (!fresh) return nullptr;
    std::string line = logStamp() + first + "\n";
    fwrite(line.data(), 1, line.size(), fresh);
    return fresh;
}

void UIGateway::appendLog(const std::string& bytes) {
    if (logFull) return;
    // Opened per line so that the file is complete at every moment.
    FILE* f = openLog();
    if (!f) return;
    struct stat status;
    int64_t size = fstat(fileno(f), &status) == 0 ? static_cast<int64_t>(status.st_size) : 0;
    int64_t room = logCap - LOG_LAST_LINE_ROOM;
    if (size + static_cast<int64_t>(bytes.size()) > room) {
        f = startNewLog(f, size);
        if (!f) return;
    }
    // Only a text larger than a whole log is cut to fit.
    int64_t written = static_cast<int64_t>(bytes.size()) < room ? static_cast<int64_t>(bytes.size()) : room;
    if (written > 0) fwrite(bytes.data(), 1, static_cast<size_t>(written), f);
    fclose(f);
}

void UIGateway::writeLogLine(const std::string& message) {
    std::string text = message;
    // One line per event whatever the text holds: a text from outside can
    // neither break it nor forge a line of its own.
    maskConsoleBytes(text, false);
    appendLog(logStamp() + text + "\n");
}

void UIGateway::writeRepeatCounts(bool all) {
    for (const LogRepeatBound::Count& count : repeats.due(zq_now_ms(), all))
        writeLogLine(std::to_string(count.lines) + " more lines like \"" + count.kind + "\" left out of the last " +
                     std::to_string(LogRepeatBound::INTERVAL_MS / 1000) + " s");
}

void UIGateway::vLog(const char* format, va_list args) {
    if (logFileName.is_empty()) return;
    std::string message = formatted(format, args);
    std::lock_guard<std::mutex> guard(logMutex);
    writeRepeatCounts(false);
    writeLogLine(message);
}

void UIGateway::logRepeatable(const char* format, ...) {
    {
        std::lock_guard<std::mutex> guard(logMutex);
        if (!repeats.admit(format, zq_now_ms())) return;
    }
    va_list args;
    va_start(args, format);
    std::string message = formatted(format, args);
    va_end(args);
    // Through log, which an interface may override.
    log("%s", message.c_str());
}

void UIGateway::log(const char* format, ...) {
    va_list args;
    va_start(args, format);
    vLog(format, args);
    va_end(args);
}

void UIGateway::logRaw(const void* bytes, int length) {
    if (logFileName.is_empty() || length <= 0) return;
    std::lock_guard<std::mutex> guard(logMutex);
    appendLog(std::string(static_cast<const char*>(bytes), static_cast<size_t>(length)));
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

#pragma once
#include <cstdio>
#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <mutex>
#include <string>
#include "common/output/LogRepeatBound.h"
#include "common/thread/PublishedPointer.h"
#include "zqmin/string/zq_str.h"

// Takes the printed lines of a listing while it is collected for paging (the
// console's pager).
class LineCollector {
public:
    // False when nothing is being collected: the line is printed instead.
    virtual bool addLine(const char* text) = 0;

protected:
    ~LineCollector() {}
};

// Base of every user interface: console printing, pager collection and the log file.
// Formatting uses the platform's printf family. Logged text gets the console's
// mask (no control character, line break or malformed UTF-8 reaches log.txt, so
// no text from outside can forge a line there), and log.txt never grows past
// LOG_CAP_BYTES: the line that would pass it goes to a new log.txt, which
// starts with a line that says so, and the full one is kept beside it under
// keptLogName (one generation: an older one kept there goes). So the newest
// lines are always written, whatever strangers made the program log before,
// and the two files together hold at most twice the cap.
class UIGateway {
public:
    static constexpr int64_t LOG_CAP_BYTES = int64_t{64} << 20;
    // Kept free below the cap for the line that starts a new log (or, when the
    // full one can't be moved aside, ends it).
    static constexpr int64_t LOG_LAST_LINE_ROOM = 256;

    // Where a full log is kept: its name with ".old" appended.
    static zq_str keptLogName(const char* logFile);

    // The console's pager, which printed lines go to while it collects (null: none).
    static void setLineCollector(LineCollector* collector);

    UIGateway();
    virtual ~UIGateway();
    virtual void setVerbose(bool on) { verbose = on; }
    virtual void printLine(const char* format, ...) __attribute__((format(printf, 2, 3)));
    virtual void print(const char* format, ...) __attribute__((format(printf, 2, 3)));
    virtual void verbosePrint(const char* format, ...) __attribute__((format(printf, 2, 3)));
    virtual void printFlush(const char* format, ...) __attribute__((format(printf, 2, 3)));
    virtual void log(const char* format, ...) __attribute__((format(printf, 2, 3)));
    virtual void logRaw(const void* bytes, int length);
    // For lines that someone outside can make the program write again and again:
    // bounded per kind and interval (LogRepeatBound), the rest counted.
    void logRepeatable(const char* format, ...) __attribute__((format(printf, 2, 3)));
    // Writes what logRepeatable left out since its last count (at the end of a run).
    void logRepeatCounts();

    void setLogFile(const char* name) { logFileName = name; }
    void setLogCap(int64_t bytes) { logCap = bytes; }
    bool isVerbose() const { return verbose; }
    const char* getLogFile() const { return logFileName.c_str(); }

protected:
    // Shared bodies, so that interfaces that override the printers can reuse them.
    void vPrintLine(const char* format, va_list args);
    void vPrint(const char* format, va_list args);
    void vLog(const char* format, va_list args);
    // The log file opened for appending, never through a link or another name
    // of some file; null when it can't be (said once, in one line).
    FILE* openLog();

private:
    // One stamped line, masked, within the cap; the caller holds logMutex.
    void writeLogLine(const std::string& message);
    // Appends the bytes, starting a new log first when they would pass the
    // cap; the caller holds logMutex.
    void appendLog(const std::string& bytes);
    // Moves the full log aside (or, when that fails, removes it) and opens a
    // new one that says so in its first line; null when there is none to write
    // to (the old one then ends with a line that says why, when it can).
    FILE* startNewLog(FILE* full, int64_t size);
    // Writes the counts of repeated lines whose interval is over; the caller holds logMutex.
    void writeRepeatCounts(bool all);

    // Switched by a console command on the core thread, read by every printing thread.
    std::atomic<bool> verbose;
    zq_str logFileName;
    // Lines come from every thread: the cap, the counts and the file go together.
    std::mutex logMutex;
    int64_t logCap = LOG_CAP_BYTES;
    bool logFull = false;
    LogRepeatBound repeats;
    std::atomic<bool> logTroubleTold{false};
};

// The core's event interface; no core event is reported through it.
class CoreUI {
public:
    virtual void coreEvent() {}

protected:
    ~CoreUI() {}
};

// Replaced at start-up while other threads print: see PublishedPointer.
extern PublishedPointer<UIGateway> g_uiGateway;
extern PublishedPointer<CoreUI> g_coreUI;

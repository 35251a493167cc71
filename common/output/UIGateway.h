#pragma once
#include <cstdio>
#include <atomic>
#include <cstdarg>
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
// Formatting uses the platform's printf family.
class UIGateway {
public:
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

    void setLogFile(const char* name) { logFileName = name; }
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
    // Switched by a console command on the core thread, read by every printing thread.
    std::atomic<bool> verbose;
    zq_str logFileName;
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

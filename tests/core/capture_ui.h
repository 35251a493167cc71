#pragma once
// An output interface for tests: installs itself as the global UIGateway for its
// lifetime and collects everything printed through it, each channel apart.
#include <cstdarg>
#include <cstdio>
#include <string>

#include "common/output/UIGateway.h"

// Collects everything printed through it, each channel apart.
class CaptureUI : public UIGateway {
public:
    CaptureUI() : previous(g_uiGateway) { g_uiGateway = this; }
    ~CaptureUI() override { g_uiGateway = previous; }

    void print(const char* format, ...) override {
        va_list args;
        va_start(args, format);
        printed += format_text(format, args);
        va_end(args);
    }
    void verbosePrint(const char* format, ...) override {
        va_list args;
        va_start(args, format);
        verbose += format_text(format, args);
        va_end(args);
    }
    void printLine(const char* format, ...) override {
        va_list args;
        va_start(args, format);
        lines += format_text(format, args) + "\n";
        va_end(args);
    }
    void printFlush(const char* format, ...) override {
        va_list args;
        va_start(args, format);
        flushed += format_text(format, args);
        va_end(args);
    }
    void clear() { printed.clear(); verbose.clear(); lines.clear(); flushed.clear(); }
    // What a user would see on the console (everything but the verbose lines).
    std::string shown() const { return printed + lines + flushed; }

    std::string printed, verbose, lines, flushed;

private:
    static std::string format_text(const char* format, va_list args) {
        char text[4096];
        vsnprintf(text, sizeof text, format, args);
        return text;
    }
    UIGateway* previous;
};

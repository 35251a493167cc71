#pragma once
#include <string>

// The record readers and writers report through the global UIGateway. These
// forward a formatted line to it and do nothing while no interface is installed
// (early start-up, tools and tests that read records without a console).
void metaPrint(const char* format, ...) __attribute__((format(printf, 1, 2)));
void metaVerbosePrint(const char* format, ...) __attribute__((format(printf, 1, 2)));
void metaPrintFlush(const char* format, ...) __attribute__((format(printf, 1, 2)));
void metaPrintLine(const char* format, ...) __attribute__((format(printf, 1, 2)));

// The one line for a file that could not be saved: the path and the reason.
void reportSaveFailure(const char* path, const char* reason);

// While one exists on a thread, the lines the record readers print on that
// thread are collected in it instead of being shown, so that a caller can report
// a damaged file in one line of its own that names the file. Captures nest; the
// innermost one collects.
class MetaOutputCapture {
public:
    MetaOutputCapture();
    ~MetaOutputCapture();
    MetaOutputCapture(const MetaOutputCapture&) = delete;
    MetaOutputCapture& operator=(const MetaOutputCapture&) = delete;

    // Everything collected, as printed (line breaks included).
    const std::string& text() const { return collected; }
    void add(const char* text, bool endLine);

private:
    std::string collected;
    MetaOutputCapture* outer;
};

/*
 * Formats a message once and sends it to this thread's innermost capture or, without one, to the
 * global interface on the channel of the function called. With neither, the message is dropped.
 */
#include "common/meta/MetaOutput.h"
#include <cstdarg>
#include <cstdio>
#include "common/output/UIGateway.h"

namespace {

enum class Channel { Print, Verbose, Flush, Line };

// The capture of this thread, if any (see MetaOutputCapture).
thread_local MetaOutputCapture* t_capture = nullptr;

void forward(Channel channel, const char* format, va_list args) {
    // Longer messages are cut to 1023 characters.
    char text[1024];
    vsnprintf(text, sizeof text, format, args);
    // A capture takes the text of all four channels, verbose included, even while no interface is
    // installed.
    if (t_capture) {
        t_capture->add(text, channel == Channel::Line);
        return;
    }
    UIGateway* ui = g_uiGateway;
    if (!ui) return;
    switch (channel) {
    // The text is already formatted and may hold percent signs, so it goes through "%s".
    case Channel::Print: ui->print("%s", text); break;
    case Channel::Verbose: ui->verbosePrint("%s", text); break;
    case Channel::Flush: ui->printFlush("%s", text); break;
    case Channel::Line: ui->printLine("%s", text); break;
    }
}

}  // namespace

void metaPrint(const char* format, ...) {
    va_list args;
    va_start(args, format);
    forward(Channel::Print, format, args);
    va_end(args);
}

void metaVerbosePrint(const char* format, ...) {
    va_list args;
    va_start(args, format);
    forward(Channel::Verbose, format, args);
    va_end(args);
}

void metaPrintFlush(const char* format, ...) {
    va_list args;
    va_start(args, format);
    forward(Channel::Flush, format, args);
    va_end(args);
}

void metaPrintLine(const char* format, ...) {
    va_list args;
    va_start(args, format);
    forward(Channel::Line, format, args);
    va_end(args);
}

void reportSaveFailure(const char* path, const char* reason) {
    metaPrintLine("ERROR: couldn't save %s: %s", path ? path : "", reason ? reason : "");
}

// Captures must end in reverse order on the thread that made them, since each puts back the one it
// found.
MetaOutputCapture::MetaOutputCapture() : outer(t_capture) { t_capture = this; }

MetaOutputCapture::~MetaOutputCapture() { t_capture = outer; }

void MetaOutputCapture::add(const char* text, bool endLine) {
    collected += text;
    if (endLine) collected += '\n';
}

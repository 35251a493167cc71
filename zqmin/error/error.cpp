/*
 * Routes errors, warnings and prints through three replaceable handlers. zq_error_at and
 * zq_warning_at store the call site in thread-local variables and return a variadic reporter,
 * which formats the message and hands it to the current handler. By default an error becomes a
 * thrown zq_err, while warnings and prints end in zq_debug_print. The exception carries no
 * position, so whoever catches it asks zq_get_error_location on the thread that reported.
 */
#include "zqmin/error/zq_error.h"

#include <cstdlib>
#include <unistd.h>

#include "zqmin/file/zq_file.h"
#include "zqmin/memory/zq_memory.h"
#include "zqmin/printf/zq_printf.h"

zq_err::zq_err(const zq_str& message) : text(message) {}

// The last reporting call site of each thread.
static thread_local const char* location_file = nullptr;
static thread_local int location_line = 0;

// Set during start-up, before other threads run.
static zq_print_handler_fn print_handler = zq_print_handler;
static zq_warning_handler_fn warning_handler = zq_print_warning;
static zq_error_handler_fn error_handler = zq_throw_error;

// Reported messages are cut to this many characters.
static const int k_report_size = 500;

static void record_location(const char* file, int line) {
    // A null file keeps the previous position instead of erasing it.
    if (!file) return;
    location_file = file;
    location_line = line;
}

static void report_error(const char* format, ...) {
    char text[k_report_size];
    va_list args;
    va_start(args, format);
    zq_vsnprintf(text, sizeof text, format, args);
    va_end(args);
    // A replaced handler may return, and then the code after the reporting call goes on.
    error_handler(text);
}

static void report_warning(const char* format, ...) {
    char text[k_report_size];
    va_list args;
    va_start(args, format);
    zq_vsnprintf(text, sizeof text, format, args);
    va_end(args);
    warning_handler(text);
}

zq_reporter zq_error_at(const char* file, int line) {
    record_location(file, line);
    return report_error;
}

zq_reporter zq_warning_at(const char* file, int line) {
    record_location(file, line);
    return report_warning;
}

void zq_get_error_location(const char*& file, int& line) {
    file = location_file;
    line = location_file ? location_line : 0;
}

void zq_print(const char* format, ...) {
    zq_str text;
    va_list args;
    va_start(args, format);
    text.vformat(format, args);
    va_end(args);
    print_handler(text);
}

int zq_debug_print(const char* format, ...) {
    // Without a console object the text is dropped before any formatting.
    if (!zq_debug_output) return 0;
    // Build the whole text first so that it reaches the console in one write.
    zq_ram_file_class builder(nullptr, 0, 512);
    va_list args;
    va_start(args, format);
    // Growth may move the builder's buffer, so its address is asked for only once formatting has
    // ended. A failure here must still end va_list and free the buffer before the exception goes
    // on.
    try {
        builder.vprintf(format, args);
    } catch (...) {
        va_end(args);
        zq_free(builder.buffer());
        throw;
    }
    va_end(args);
    int length = static_cast<int>(builder.tell());
    int written = length > 0 ? zq_debug_output->write(builder.buffer(), length) : 0;
    zq_free(builder.buffer());
    // A failed write counts as nothing printed, so the result is never negative.
    return written < 0 ? 0 : written;
}

void zq_set_print_handler(zq_print_handler_fn handler) { print_handler = handler; }
void zq_set_warning_handler(zq_warning_handler_fn handler) { warning_handler = handler; }
void zq_set_error_handler(zq_error_handler_fn handler) { error_handler = handler; }
zq_warning_handler_fn zq_get_warning_handler() { return warning_handler; }

void zq_print_handler(const zq_str& text) {
    // The text goes in as an argument, not as the format, so a percent sign in it isn't read as a
    // conversion.
    zq_debug_print("%S", &text);
}

int zq_print_warning(const char* text) {
    const char* file;
    int line;
    zq_get_error_location(file, line);
    if (file)
        zq_debug_print("Warning (%s:%d) : %s\n", file, line, text);
    else
        zq_debug_print("Warning %s\n", text);
    return 0;
}

void zq_throw_error(const char* text) {
    throw zq_err(zq_str(text));
}

int zq_get_process_id() {
    return static_cast<int>(getpid());
}

void zq_exit(int status) {
    exit(status);
}

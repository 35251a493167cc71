#pragma once
#include <vector>
#include "zqmin/string/zq_str.h"

// The library's exception: the message text and nothing else.
class zq_err {
public:
    explicit zq_err(const zq_str& message);
    const char* message() const { return text.c_str(); }

private:
    zq_str text;
};

typedef void (*zq_reporter)(const char* format, ...);
typedef void (*zq_print_handler_fn)(const zq_str& text);
typedef int (*zq_warning_handler_fn)(const char* text);
typedef void (*zq_error_handler_fn)(const char* text);

// Record the call site on this thread and return the reporter to call at once.
zq_reporter zq_error_at(const char* file, int line);
zq_reporter zq_warning_at(const char* file, int line);
void zq_get_error_location(const char*& file, int& line);

void zq_print(const char* format, ...);
int zq_debug_print(const char* format, ...);

void zq_set_print_handler(zq_print_handler_fn handler);
void zq_set_warning_handler(zq_warning_handler_fn handler);
void zq_set_error_handler(zq_error_handler_fn handler);
zq_warning_handler_fn zq_get_warning_handler();

// The default handlers.
void zq_print_handler(const zq_str& text);
int zq_print_warning(const char* text);
void zq_throw_error(const char* text);

void zq_get_arguments(std::vector<zq_str>& out);
void zq_set_arguments(int count, char** arguments);
int zq_get_process_id();
[[noreturn]] void zq_exit(int status);

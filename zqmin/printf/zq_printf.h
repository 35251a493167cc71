#pragma once
#include <cstdarg>

class zq_file;

// An object that prints itself for the engine's %I conversion.
class zq_printable {
public:
    virtual void print(zq_file* file) = 0;

protected:
    ~zq_printable() {}
};

char* zq_sprintf(char* buffer, const char* format, ...);
char* zq_snprintf(char* buffer, int size, const char* format, ...);
char* zq_vsnprintf(char* buffer, int size, const char* format, va_list args);

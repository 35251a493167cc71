#pragma once
// An output interface that drops everything: the targets that reach printing
// code (record readers' error lines, console listings) need one installed, and
// the fuzzer needs none of the text.
#include "common/output/UIGateway.h"

class FuzzQuietUI : public UIGateway {
public:
    void printLine(const char*, ...) override {}
    void print(const char*, ...) override {}
    void verbosePrint(const char*, ...) override {}
    void printFlush(const char*, ...) override {}
    void log(const char*, ...) override {}
};

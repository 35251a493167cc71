#pragma once
#include "core/Test.h"

// Self tests of the foundation library's text routines and the 32-bit table.

class Hash32Test : public Test {
public:
    bool run() override;
};

class StrtokTest : public Test {
public:
    bool run() override;
};

class StristrTest : public Test {
public:
    bool run() override;
};

// Kept in the list as a place for record checks; it always passes.
class TestMeta : public Test {
public:
    bool run() override { return true; }
};

#pragma once
#include "common/list/LL.h"

class Test;

// Runs a fixed list of self tests in order and reports the first failure.
class TestMaster {
public:
    TestMaster() {}
    virtual ~TestMaster();
    TestMaster(const TestMaster&) = delete;
    TestMaster& operator=(const TestMaster&) = delete;

    // The library and container tests, in their fixed order.
    void addStandardTests();
    // Takes ownership of the test.
    void addTest(Test* test);
    // Runs until the first failing test; true when all passed.
    bool runAll();

private:
    LL tests;
};

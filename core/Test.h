#pragma once

// One built-in self test: run returns true when every check held. The test
// master owns its tests and deletes them through this base, so the destructor
// is virtual.
class Test {
public:
    virtual ~Test() {}
    virtual bool run() = 0;
};

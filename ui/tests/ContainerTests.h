#pragma once
#include "common/list/LL.h"
#include "core/Test.h"

// Self tests of the core containers and the 16-byte ID.

class TestBoolArray : public Test {
public:
    bool run() override;
};

// Removes items from a list of 50 numbered items while walking it, and checks
// the list against the removed items kept by number; then shuffles and sorts.
class LLTest : public Test {
public:
    static constexpr int kItems = 50;
    LLTest();
    ~LLTest() override;
    bool run() override;

private:
    struct Item {
        int value;
    };
    void removeWith(int v);
    bool check();
    bool sortTexts();
    bool sortNumbers();

    LL items;
    Item* removed[kItems];
};

class IterTest : public Test {
public:
    bool run() override;
};

class UniqueIDTest : public Test {
public:
    bool run() override;
};

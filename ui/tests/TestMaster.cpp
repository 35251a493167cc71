/*
 * Owns a list of self tests and runs them in the order they were added, stopping at the first
 * failure with one line to g_uiGateway.
 */
#include "ui/tests/TestMaster.h"

#include "common/output/UIGateway.h"
#include "ui/tests/ContainerTests.h"
#include "ui/tests/LibraryTests.h"

TestMaster::~TestMaster() {
    // The list is cleared only after the walk, since nextElement steps through its nodes while the
    // tests they hold are deleted.
    LLNode* cursor = nullptr;
    while (void* test = LL::nextElement(&tests, cursor)) delete static_cast<Test*>(test);
    tests.clear();
}

void TestMaster::addStandardTests() {
    addTest(new Hash32Test);
    addTest(new StrtokTest);
    addTest(new StristrTest);
    addTest(new TestMeta);
    addTest(new TestBoolArray);
    addTest(new LLTest);
    addTest(new IterTest);
    addTest(new UniqueIDTest);
}

void TestMaster::addTest(Test* test) {
    if (test) tests.append(test);
}

bool TestMaster::runAll() {
    LLNode* cursor = nullptr;
    while (void* test = LL::nextElement(&tests, cursor)) {
        if (!static_cast<Test*>(test)->run()) {
            g_uiGateway->printLine("ERRORS ::::--- FIX NOW");
            return false;
        }
    }
    g_uiGateway->printLine("go.");
    return true;
}

#pragma once

// Adapts the number of upload slots to the measured rates.
//
// Declaration only: the operation the upload pool calls.
class SlotTester {
public:
    virtual void tick(int elapsed) = 0;

protected:
    ~SlotTester() {}
};

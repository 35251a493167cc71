#pragma once
#include "common/bits/RefCounter.h"

// The view of one upload slot that the user interfaces read.
//
// Declaration only: the operations the upload pool reads.
class UploadSlotInterface : public RefCounter {
public:
    // The slot's upload rate in bytes per millisecond.
    virtual double getSpeed() = 0;
    // -30000 idle, 30000 partner, else the running upload's priority.
    virtual int getScore() = 0;
};

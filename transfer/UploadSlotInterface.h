#pragma once
#include "common/bits/RefCounter.h"
#include "zqmin/string/zq_str.h"

class UniqueID;
class UserMeta;

// The view of one upload slot that the user interfaces read, from any thread.
// Every answer is a copy, so the caller keeps nothing that the core thread may
// free meanwhile.
class UploadSlotInterface : public RefCounter {
public:
    // The slot's upload rate in bytes per millisecond, 0 without an upload.
    virtual double getSpeed() = 0;
    // Copies the record of the peer served, else of the user invited; false
    // when the slot has neither.
    virtual bool getUser(UserMeta& out) = 0;
    // The running upload's file name, "" without one; out keeps the text.
    virtual const char* getFileName(zq_str& out) = 0;
    // The running upload's file hash; false (out unchanged) without one.
    virtual bool getFileHash(UniqueID& out) = 0;
    // -30000 idle, 30000 partner, else the running upload's priority.
    virtual int getScore() = 0;
};

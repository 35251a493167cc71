#pragma once
#include <cstdint>

#include "zqmin/string/zq_str.h"

// The settings the download side reads: where partial and finished files go,
// the disk space kept free, whether a corrupted file is kept, and who may
// browse the shared files.
class DownloadPlaces {
public:
    virtual zq_str getTempDir() = 0;
    virtual zq_str getIncomingDir() = 0;
    virtual uint64_t getReserve() = 0;
    virtual int getSaveCor() const = 0;
    // "frAllow": 0 everybody, 1 friends, 2 nobody.
    virtual int getFrAllow() const = 0;

protected:
    ~DownloadPlaces() {}
};

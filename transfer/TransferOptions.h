#pragma once
#include <cstdint>

#include "zqmin/string/zq_str.h"

// The transfer side's settings.
//
// Declaration only: the values the download pool reads.
class TransferOptions {
public:
    virtual zq_str getTempDir() = 0;
    virtual zq_str getIncomingDir() = 0;
    // "resHD": the free bytes kept in reserve on the temp and incoming partitions.
    virtual uint64_t getReserve() = 0;

protected:
    ~TransferOptions() {}
};

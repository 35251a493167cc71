#pragma once
#include <cstdint>

#include "zqmin/fs/zq_fs.h"

// A file's change stamp that can prove the file unchanged. A write sets the
// file's change time to the clock as the file system keeps it, in whole ticks
// (a few milliseconds, or whole seconds on some file systems): a write in the
// same tick as the last one can leave the stamp as it was. A stamp is settled
// once the clock has left the tick of the file's last change: any write from
// then on, by this program or another, leaves a different stamp. Bytes read
// after a settled stamp was taken are the file's bytes for as long as the file
// keeps that stamp.
class SettledStamp {
public:
    // The clock's tick is taken as at least this long, and a stamp settles this
    // many ticks after its change time.
    static constexpr int64_t MIN_TICK_NS = 10'000'000;
    static constexpr int TICKS_TO_SETTLE = 2;
    // A change time in whole seconds comes from a file system that keeps only
    // seconds (or two of them): the stamp settles this long after it.
    static constexpr int64_t WHOLE_SECONDS_SETTLE_NS = 2'000'000'001;
    // A change time this far ahead of the clock (the clock was set back) is
    // settled: a write now leaves another time.
    static constexpr int64_t FAR_AHEAD_NS = 3'600'000'000'000;
    // The longest take waits for a stamp to settle.
    static constexpr int MAX_WAIT_MS = 3000;

    // How long (ns) until a stamp settles, the clock reading nowNs and ticking
    // every tickNs; 0 when it is settled.
    static int64_t waitNs(const zq_change_stamp& stamp, int64_t nowNs, int64_t tickNs);
    // The settled stamp of the file at path, waiting while it is not settled
    // (at most MAX_WAIT_MS); false when the file can't be looked at or keeps
    // changing meanwhile.
    static bool take(const char* path, zq_change_stamp& out);
};

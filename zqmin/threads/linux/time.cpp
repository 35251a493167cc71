/*
 * Provides time points, sleeping, processor time and random numbers over the C library. A zq_time
 * taken from the monotonic clock keeps its microseconds between 0 and 999999, and add_ms preserves
 * that range; the comparisons depend on it, since they look at microseconds only when the seconds
 * are equal. zq_clock_rate links the two clocks by counting processor ticks over one monotonic
 * second.
 */
#include "zqmin/threads/linux/zq_threads.h"

#include <unistd.h>
#include <cstdlib>
#include <ctime>
#include <mutex>

zq_time::zq_time()
{
    now();
}

zq_time::zq_time(int64_t milliseconds)
    : seconds(milliseconds / 1000), microseconds(static_cast<int32_t>((milliseconds % 1000) * 1000))
{
}

void zq_time::now()
{
    timespec clock_now;
    clock_gettime(CLOCK_MONOTONIC, &clock_now);
    seconds = clock_now.tv_sec;
    microseconds = static_cast<int32_t>(clock_now.tv_nsec / 1000);
}

int64_t zq_time::ms_since(const zq_time& a, const zq_time& b)
{
    // The microsecond difference may be negative and corrects the seconds: from 3 s 900000 to 5 s
    // 100000 is -800 + 2000 = 1200 ms.
    return (static_cast<int64_t>(a.microseconds) - b.microseconds) / 1000 + (a.seconds - b.seconds) * 1000;
}

void zq_time::add_ms(int64_t milliseconds)
{
    seconds += milliseconds / 1000;
    microseconds += static_cast<int32_t>((milliseconds % 1000) * 1000);
    // The remainder added is under one second either way, so one carry or borrow is enough: 1 s
    // 900000 plus 250 ms gives 1150000, stored as 2 s 150000.
    if (microseconds >= 1000000) {
        seconds++;
        microseconds -= 1000000;
    } else if (microseconds < 0) {
        seconds--;
        microseconds += 1000000;
    }
}

bool zq_time::operator>(const zq_time& o) const
{
    return seconds != o.seconds ? seconds > o.seconds : microseconds > o.microseconds;
}

bool zq_time::operator<(const zq_time& o) const
{
    return seconds != o.seconds ? seconds < o.seconds : microseconds < o.microseconds;
}

int64_t zq_now_ms()
{
    timespec clock_now;
    clock_gettime(CLOCK_MONOTONIC, &clock_now);
    return static_cast<int64_t>(clock_now.tv_sec) * 1000 + clock_now.tv_nsec / 1000000;
}

void zq_sleep(int seconds)
{
    if (seconds > 0)
        sleep(static_cast<unsigned>(seconds));
}

void zq_sleep_ms(int milliseconds)
{
    if (milliseconds <= 0)
        return;
    timespec duration;
    duration.tv_sec = milliseconds / 1000;
    // The nanosecond field must stay below one second, hence the split: 1500 ms becomes 1 s and
    // 500000000 ns.
    duration.tv_nsec = (milliseconds % 1000) * 1000000L;
    nanosleep(&duration, nullptr);
}

int64_t zq_clock()
{
    return static_cast<int64_t>(clock());
}

// Measured once: the clock ticks that one second of busy waiting consumes.
int zq_clock_rate()
{
    static std::once_flag measured;
    static int rate = 0;
    // The first call takes about a second, and threads calling meanwhile wait for its result. The
    // loop spins because clock() counts processor time, which sleeping would not use up.
    std::call_once(measured, [] {
        zq_time end;
        end.add_ms(1000);
        int64_t start_ticks = zq_clock();
        while (zq_time() < end) {
        }
        rate = static_cast<int>(zq_clock() - start_ticks);
    });
    return rate;
}

// n x rand() / (RAND_MAX + 1), exact in 64 bits and truncated, so a value in [0, n).
int zq_random(int n)
{
    return static_cast<int>(static_cast<int64_t>(n) * rand() / (static_cast<int64_t>(RAND_MAX) + 1));
}

void zq_seed_random()
{
    // Unsigned operands let an overflowing product wrap.
    uint32_t seed = static_cast<uint32_t>(getpid()) * static_cast<uint32_t>(time(nullptr));
    srand(seed);
}

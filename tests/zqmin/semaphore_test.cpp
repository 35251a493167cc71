#include "zqmin/threads/linux/zq_threads.h"

#include <gtest/gtest.h>
#include <atomic>
#include <thread>

TEST(Semaphore, PendingSignalIsTakenAtOnce)
{
    zq_semaphore semaphore;
    semaphore.signal();
    zq_time start;
    EXPECT_TRUE(semaphore.wait(0));
    EXPECT_LT(zq_time::ms_since(zq_time(), start), 5000);  // not an endless wait
}

TEST(Semaphore, TimedWaitWithoutSignalFailsAfterTheLimit)
{
    zq_semaphore semaphore;
    zq_time start;
    EXPECT_FALSE(semaphore.wait(50));
    int64_t waited = zq_time::ms_since(zq_time(), start);
    EXPECT_GE(waited, 49);
    EXPECT_LT(waited, 2000);
}

// A wait that timed out takes nothing and leaves nothing behind: the next signal
// is one unit, taken by exactly one wait.
TEST(Semaphore, TimedOutWaitNeitherLosesNorAddsAUnit)
{
    zq_semaphore semaphore;
    EXPECT_FALSE(semaphore.wait(5));
    EXPECT_FALSE(semaphore.wait(5));
    semaphore.signal();
    EXPECT_TRUE(semaphore.wait(1000));
    EXPECT_FALSE(semaphore.wait(5));
}

TEST(Semaphore, CountsEveryUnit)
{
    zq_semaphore semaphore;
    for (int i = 0; i < 3; i++)
        semaphore.signal();
    for (int i = 0; i < 3; i++)
        EXPECT_TRUE(semaphore.wait(100)) << i;
    EXPECT_FALSE(semaphore.wait(5));
}

TEST(Semaphore, SignalWakesABlockedWaiter)
{
    zq_semaphore semaphore;
    std::atomic<bool> woke{false};
    std::thread waiter([&] {
        woke = semaphore.wait(0);
    });
    zq_sleep_ms(20);
    EXPECT_FALSE(woke);
    semaphore.signal();
    waiter.join();
    EXPECT_TRUE(woke);
}

// One unit shared by two threads, each taking and giving it back 100,000 times
// with short timed waits: never two holders at once, and the unit is still
// there, once, at the end.
TEST(Semaphore, StressOneUnitTwoThreads)
{
    const int rounds = 100000;
    zq_semaphore semaphore;
    semaphore.signal();
    std::atomic<int> holders{0};
    std::atomic<int> overlaps{0};
    std::atomic<long> taken{0};
    std::atomic<long> timeouts{0};
    std::atomic<bool> lost{false};

    auto worker = [&] {
        for (int i = 0; i < rounds && !lost; i++) {
            int misses = 0;
            while (!lost && !semaphore.wait(1)) {
                timeouts++;
                if (++misses > 3000)
                    lost = true;    // seconds without the unit: it was lost
            }
            if (lost)
                break;
            if (holders.fetch_add(1) != 0)
                overlaps++;
            taken++;
            if (i % 8 == 0)
                zq_yield();     // let the other thread time out against a held unit
            holders.fetch_sub(1);
            semaphore.signal();
        }
    };
    std::thread first(worker);
    std::thread second(worker);
    first.join();
    second.join();

    RecordProperty("timeouts", static_cast<int>(timeouts));
    ASSERT_FALSE(lost);
    EXPECT_EQ(overlaps, 0);
    EXPECT_EQ(taken, 2L * rounds);
    EXPECT_TRUE(semaphore.wait(100));
    EXPECT_FALSE(semaphore.wait(5));
}

// A producer gives 100,000 units while a consumer takes them with timed waits
// that often time out: every unit given is taken exactly once.
TEST(Semaphore, StressProducerConsumerLosesNoUnit)
{
    const int units = 100000;
    zq_semaphore semaphore;
    long received = 0;
    long timeouts = 0;
    std::thread producer([&] {
        for (int i = 0; i < units; i++) {
            semaphore.signal();
            if (i % 1000 == 0)
                zq_sleep_ms(1);
        }
    });
    int misses = 0;
    while (received < units && misses < 3000) {
        if (semaphore.wait(1)) {
            received++;
            misses = 0;
        } else {
            timeouts++;
            misses++;
        }
    }
    producer.join();
    RecordProperty("timeouts", static_cast<int>(timeouts));
    EXPECT_EQ(received, units);
    EXPECT_FALSE(semaphore.wait(5));
}

/*
 * Tests starting, counting and waiting for threads, how an exception leaving a thread ends the
 * process, and thread-local slots. The counting test holds its workers at a shared semaphore, so
 * the number running is known until the test releases them. Contexts are passed as pointers to
 * objects on the test's stack, so each test that starts threads calls zq_wait_all_threads before
 * those objects go away. The failing threads run in death tests, since they take the whole process
 * down.
 */
#include "zqmin/threads/linux/zq_threads.h"

#include <gtest/gtest.h>
#include <unistd.h>
#include <atomic>
#include <cstring>
#include <stdexcept>
#include "zqmin/error/zq_error.h"

namespace {

// Shared by the test and its workers. The counters are atomic because several threads change them
// while the test reads them.
struct Gate {
    zq_semaphore open;
    std::atomic<int> started{0};
    std::atomic<int> finished{0};
};

struct Worker {
    Gate* gate;
    int index;
    std::atomic<int>* seen;     // bit per worker that ran with its own context
};

void gated_worker(void* context)
{
    Worker* worker = static_cast<Worker*>(context);
    // Counted before the wait, so once started reaches the number of workers, each of them has
    // entered its function and none can finish before a signal. wait(0) has no time limit.
    worker->gate->started++;
    worker->gate->open.wait(0);
    *worker->seen |= 1 << worker->index;
    worker->gate->finished++;
}

} // namespace

TEST(Threads, RunningThreadsAreCountedUntilTheyReturn)
{
    const int count = 8;
    Gate gate;
    std::atomic<int> seen{0};
    Worker workers[count];
    for (int i = 0; i < count; i++) {
        workers[i] = {&gate, i, &seen};
        EXPECT_EQ(zq_add_thread(gated_worker, 0, &workers[i]), 0);
    }
    // Checked before the workers are known to have begun: a thread counts from the moment
    // zq_add_thread returns, not from when its function starts.
    EXPECT_EQ(zq_running_threads(), count);
    while (gate.started < count)
        zq_sleep_ms(1);
    EXPECT_EQ(zq_running_threads(), count);

    // One signal lets one worker through, so it takes as many signals as workers.
    for (int i = 0; i < count; i++)
        gate.open.signal();
    zq_wait_all_threads();
    EXPECT_EQ(zq_running_threads(), 0);
    EXPECT_EQ(gate.finished, count);
    // With 8 workers this is 255, bits 0 to 7. If two threads had been given the same context, a
    // bit would be missing.
    EXPECT_EQ(seen, (1 << count) - 1);
}

TEST(Threads, WaitAllReturnsAtOnceWithNoThreads)
{
    zq_wait_all_threads();
    EXPECT_EQ(zq_running_threads(), 0);
}

namespace {

void throw_library_error(void*)
{
    throw zq_err(zq_str("disk on fire"));
}

void throw_other_error(void*)
{
    // The text of this exception is not expected in the output; only a library error has its
    // message printed.
    throw std::runtime_error("not a library error");
}

// The library prints to standard output; the death test reads standard error.
void run_failing_thread(zq_thread_func start)
{
    dup2(2, 1);
    zq_add_thread(start, 0, nullptr);
    // Keeps the process alive until the thread has thrown; without it _exit(0) could come first
    // and hide the failure.
    zq_wait_all_threads();
    _exit(0);   // not reached: the failing thread ends the process first
}

} // namespace

TEST(ThreadsDeathTest, LibraryErrorEndsProcessWithFailureStatus)
{
    // The threadsafe style runs the test program afresh for the child instead of only forking,
    // which matters because the statement starts threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(run_failing_thread(throw_library_error), ::testing::ExitedWithCode(1),
                "Thread error : disk on fire\n");
}

TEST(ThreadsDeathTest, OtherErrorEndsProcessWithFailureStatus)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(run_failing_thread(throw_other_error), ::testing::ExitedWithCode(1),
                "Thread unkown error\n");
}

TEST(Threads, UnimplementedOperationsReportAtTheirFixedPlaces)
{
    struct Case {
        int (*operation)(zq_thread_id);
        int line;
    } cases[] = {{zq_suspend_thread, 235}, {zq_resume_thread, 240}, {zq_kill_thread, 260}};
    for (const Case& c : cases) {
        try {
            c.operation(zq_thread_self());
            ADD_FAILURE() << "no error reported for line " << c.line;
        } catch (zq_err& error) {
            EXPECT_STREQ(error.message(), "implemenet_me");
            const char* file = nullptr;
            int line = 0;
            zq_get_error_location(file, line);
            EXPECT_STREQ(file, "../../zqmin/threads/linux/linux_threads.cpp");
            EXPECT_EQ(line, c.line);
        }
    }
    // Unlike the three operations above, these return plain values and do not throw.
    EXPECT_EQ(zq_get_thread_priority(zq_thread_self()), 0);
    EXPECT_EQ(zq_thread_stack_size(), 0);
    EXPECT_EQ(zq_set_thread_priority(zq_thread_self(), 3), 1);
}

TEST(Threads, MainThreadIsTheRecordedOne)
{
    zq_set_main_thread();
    // pthread_t is an opaque type, so two ids are compared with pthread_equal and not with ==.
    EXPECT_TRUE(pthread_equal(zq_main_thread(), zq_thread_self()));
}

namespace {

struct TlsProbe {
    zq_tls_key key;
    void* seen;
    zq_semaphore done;
};

void read_slot_then_set(void* context)
{
    TlsProbe* probe = static_cast<TlsProbe*>(context);
    // Read before the slot is set, so this shows what a new thread finds there: null, even though
    // the main thread has already stored a value under the same key.
    probe->seen = zq_tls_get(probe->key);
    zq_tls_set(probe->key, probe);
    probe->done.signal();
}

} // namespace

TEST(Threads, ThreadLocalSlotsArePerThread)
{
    TlsProbe probe;
    probe.key = zq_tls_create();
    int mine = 0;
    zq_tls_set(probe.key, &mine);
    // A non-null start value, so that the null checked later must have been written by the thread.
    probe.seen = &probe;
    zq_add_thread(read_slot_then_set, 0, &probe);
    ASSERT_TRUE(probe.done.wait(5000));
    // The signal comes before the thread has fully ended, so this wait is still needed before
    // probe and the key go away.
    zq_wait_all_threads();
    EXPECT_EQ(probe.seen, nullptr);
    EXPECT_EQ(zq_tls_get(probe.key), &mine);
    zq_tls_delete(probe.key);
}

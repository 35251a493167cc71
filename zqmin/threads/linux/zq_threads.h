#pragma once
#include <cstdint>
#include <pthread.h>

typedef void (*zq_thread_func)(void* context);
typedef pthread_t zq_thread_id;

// Starts a detached, counted thread; 0 on success, -1 when the platform refuses
// (reported, and the thread is not counted). An error escaping the start function
// prints "Thread error : %s\n" (or "Thread unkown error\n") and ends the process
// with a non-zero status.
int zq_add_thread(zq_thread_func start, int stack_size, void* context);
void zq_wait_all_threads();
int zq_running_threads();
int zq_set_thread_priority(zq_thread_id thread, int level);
zq_thread_id zq_thread_self();
zq_thread_id zq_main_thread();
void zq_set_main_thread();
void zq_yield();
// Operations of the thread interface with no implementation on this platform.
int zq_suspend_thread(zq_thread_id thread);
int zq_resume_thread(zq_thread_id thread);
int zq_kill_thread(zq_thread_id thread);
int zq_get_thread_priority(zq_thread_id thread);
int zq_thread_stack_size();

typedef pthread_key_t zq_tls_key;
zq_tls_key zq_tls_create();
void zq_tls_set(zq_tls_key key, void* value);
void* zq_tls_get(zq_tls_key key);
void zq_tls_delete(zq_tls_key key);

class zq_mutex {
public:
    zq_mutex();
    ~zq_mutex();
    zq_mutex(const zq_mutex&) = delete;
    zq_mutex& operator=(const zq_mutex&) = delete;
    void lock();
    void unlock();

private:
    pthread_mutex_t m;
};

class zq_mutex_guard {
public:
    explicit zq_mutex_guard(zq_mutex& m) : mutex(m) { mutex.lock(); }
    ~zq_mutex_guard() { mutex.unlock(); }
    zq_mutex_guard(const zq_mutex_guard&) = delete;
    zq_mutex_guard& operator=(const zq_mutex_guard&) = delete;

private:
    zq_mutex& mutex;
};

// A counting semaphore with an exact count of free units.
class zq_semaphore {
public:
    zq_semaphore();
    ~zq_semaphore();
    zq_semaphore(const zq_semaphore&) = delete;
    zq_semaphore& operator=(const zq_semaphore&) = delete;
    bool wait(int milliseconds);    // 0 waits without limit; false on time-out
    void signal();

private:
    pthread_cond_t cond;
    pthread_mutex_t mutex;
    int waiting;
    int units;
};

// A point on the monotonic clock (seconds and microseconds); intervals between
// two of them are 64-bit milliseconds, unaffected by changes of the wall clock.
class zq_time {
public:
    zq_time();                      // now
    explicit zq_time(int64_t milliseconds);
    void now();
    static int64_t ms_since(const zq_time& a, const zq_time& b);
    void add_ms(int64_t milliseconds);
    bool operator>(const zq_time& o) const;
    bool operator<(const zq_time& o) const;
    bool operator>=(const zq_time& o) const { return !(*this < o); }
    bool operator<=(const zq_time& o) const { return !(*this > o); }

    int64_t seconds;
    int32_t microseconds;
};

// Milliseconds on the monotonic clock.
int64_t zq_now_ms();
void zq_sleep(int seconds);
void zq_sleep_ms(int milliseconds);
int64_t zq_clock();
int zq_clock_rate();
int zq_random(int n);
void zq_seed_random();

#include "zqmin/threads/linux/zq_threads.h"

#include <cerrno>
#include <ctime>

zq_mutex::zq_mutex()
{
    pthread_mutex_init(&m, nullptr);
}

zq_mutex::~zq_mutex()
{
    pthread_mutex_destroy(&m);
}

void zq_mutex::lock()
{
    pthread_mutex_lock(&m);
}

void zq_mutex::unlock()
{
    pthread_mutex_unlock(&m);
}

// The condition runs on the monotonic clock so that a change of the wall clock
// neither stretches nor cuts a timed wait.
zq_semaphore::zq_semaphore() : waiting(0), units(0)
{
    pthread_condattr_t attributes;
    pthread_condattr_init(&attributes);
    pthread_condattr_setclock(&attributes, CLOCK_MONOTONIC);
    pthread_cond_init(&cond, &attributes);
    pthread_condattr_destroy(&attributes);
    pthread_mutex_init(&mutex, nullptr);
}

zq_semaphore::~zq_semaphore()
{
    pthread_cond_destroy(&cond);
    pthread_mutex_destroy(&mutex);
}

static timespec deadline_after(int milliseconds)
{
    timespec deadline;
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_sec += milliseconds / 1000;
    deadline.tv_nsec += (milliseconds % 1000) * 1000000L;
    if (deadline.tv_nsec >= 1000000000L) {
        deadline.tv_sec++;
        deadline.tv_nsec -= 1000000000L;
    } else if (deadline.tv_nsec < 0) {
        deadline.tv_sec--;
        deadline.tv_nsec += 1000000000L;
    }
    return deadline;
}

// A unit is taken only when one is free, so neither a spurious wake-up nor a
// wake-up stolen by another waiter admits a second holder, and a wait that times
// out takes nothing.
bool zq_semaphore::wait(int milliseconds)
{
    pthread_mutex_lock(&mutex);
    bool limited = milliseconds != 0;
    timespec deadline{};
    if (limited)
        deadline = deadline_after(milliseconds);

    bool taken = true;
    waiting++;
    while (units == 0) {
        if (!limited) {
            pthread_cond_wait(&cond, &mutex);
        } else if (pthread_cond_timedwait(&cond, &mutex, &deadline) == ETIMEDOUT && units == 0) {
            taken = false;
            break;
        }
    }
    waiting--;
    if (taken)
        units--;
    pthread_mutex_unlock(&mutex);
    return taken;
}

void zq_semaphore::signal()
{
    // Signalled under the mutex: a woken holder may destroy the semaphore as soon
    // as it has its unit, so the condition must not be touched after unlocking.
    pthread_mutex_lock(&mutex);
    units++;
    if (waiting > 0)
        pthread_cond_signal(&cond);
    pthread_mutex_unlock(&mutex);
}

/*
 * Runs detached threads and counts those still running, so that a caller can wait for all of them
 * without joining any. zq_add_thread raises the count and passes a heap record to
 * thread_start_routine, which calls the start function and lowers the count on leaving.
 * zq_wait_all_threads sleeps until the count reaches zero. An error escaping a start function ends
 * the whole process. Most of the remaining functions are thin calls to pthread, or fixed answers
 * and error reports for operations this platform lacks.
 */
#include "zqmin/threads/linux/zq_threads.h"

#include <cxxabi.h>
#include <sched.h>
#include <unistd.h>
#include <cstdio>
#include "zqmin/error/zq_error.h"

namespace {

// The process-wide count of running library threads. Statically initialised and
// never destroyed, so it is usable before main and while detached threads end
// during process exit.
struct thread_count {
    pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
    pthread_cond_t all_done = PTHREAD_COND_INITIALIZER;
    int running = 0;

    void raise()
    {
        pthread_mutex_lock(&mutex);
        running++;
        pthread_mutex_unlock(&mutex);
    }

    void lower()
    {
        pthread_mutex_lock(&mutex);
        running--;
        // Several threads may be waiting for the count to reach zero, so all are woken, not just
        // one.
        if (running <= 0)
            pthread_cond_broadcast(&all_done);
        pthread_mutex_unlock(&mutex);
    }
};

constinit thread_count count;
// Holds no useful id until zq_set_main_thread runs on the main thread. It is read and written
// without a lock, so set it before other threads ask for it.
pthread_t main_thread_id;

// What a new thread needs, handed over as the thread's own argument.
struct start_record {
    zq_thread_func start;
    void* context;
};

// Uncounts the thread however its start function leaves, a thread exit included.
struct count_release {
    ~count_release() { count.lower(); }
};

[[noreturn]] void end_process_after_thread_error()
{
    // _exit runs no exit handlers or static destructors, which other threads could still depend
    // on, and it does not flush stdio either, so stdout is flushed by hand.
    fflush(stdout);
    _exit(1);
}

void* thread_start_routine(void* argument)
{
    // The record is copied to the stack and freed before the start function runs, so even a thread
    // that exits from inside it leaks nothing.
    start_record record = *static_cast<start_record*>(argument);
    delete static_cast<start_record*>(argument);

    // Declared outside the try block, so the count drops only after the start function has
    // returned or been unwound.
    count_release release;
    try {
        record.start(record.context);
    } catch (abi::__forced_unwind&) {
        throw;      // a thread exit or cancellation must finish unwinding
    } catch (zq_err& error) {
        zq_debug_print("Thread error : %s\n", error.message());
        end_process_after_thread_error();
    } catch (...) {
        zq_debug_print("Thread unkown error\n");
        end_process_after_thread_error();
    }
    return nullptr;
}

// The source position that reports of unimplemented operations carry.
const char* const threads_source = "../../zqmin/threads/linux/linux_threads.cpp";

} // namespace

int zq_add_thread(zq_thread_func start, int stack_size, void* context)
{
    (void)stack_size;
    // Counted before the thread exists, so a wait begun right after this call includes it, and a
    // quick thread cannot lower the count before it was raised.
    count.raise();

    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    // Nothing joins these threads; being detached, they release their resources by themselves when
    // they end.
    int result = pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    if (result != 0)
        zq_debug_print("pthread_attr_setdetachstate error %d\n", result);

    start_record* record = new start_record{start, context};
    pthread_t thread;
    result = pthread_create(&thread, &attributes, thread_start_routine, record);
    // On failure the start routine never runs, so the record and the count are undone here. On
    // success the record belongs to the new thread and must not be touched again.
    if (result != 0) {
        zq_debug_print("pthread_create error %d\n", result);
        delete record;
        count.lower();
    }
    pthread_attr_destroy(&attributes);
    return result == 0 ? 0 : -1;
}

// Threads added during the wait prolong it. A thread started by zq_add_thread must not call this,
// as it would wait for its own end.
void zq_wait_all_threads()
{
    pthread_mutex_lock(&count.mutex);
    while (count.running > 0)
        pthread_cond_wait(&count.all_done, &count.mutex);
    pthread_mutex_unlock(&count.mutex);
}

// The number is a snapshot and may be out of date as soon as the mutex is released.
int zq_running_threads()
{
    pthread_mutex_lock(&count.mutex);
    int running = count.running;
    pthread_mutex_unlock(&count.mutex);
    return running;
}

// Both arguments are ignored and 1 is returned, so no priority changes.
int zq_set_thread_priority(zq_thread_id thread, int level)
{
    (void)thread;
    (void)level;
    return 1;
}

zq_thread_id zq_thread_self()
{
    return pthread_self();
}

zq_thread_id zq_main_thread()
{
    return main_thread_id;
}

void zq_set_main_thread()
{
    main_thread_id = pthread_self();
}

void zq_yield()
{
    sched_yield();
}

int zq_suspend_thread(zq_thread_id thread)
{
    (void)thread;
    zq_error_at(threads_source, 235)("implemenet_me");
    return 0;
}

int zq_resume_thread(zq_thread_id thread)
{
    (void)thread;
    zq_error_at(threads_source, 240)("implemenet_me");
    return 0;
}

int zq_get_thread_priority(zq_thread_id thread)
{
    (void)thread;
    return 0;
}

int zq_kill_thread(zq_thread_id thread)
{
    (void)thread;
    zq_error_at(threads_source, 260)("implemenet_me");
    return 0;
}

int zq_thread_stack_size()
{
    return 0;
}

// No destructor is registered with the key, so whatever a thread stores must be released by its
// owner before the thread ends.
zq_tls_key zq_tls_create()
{
    zq_tls_key key;
    pthread_key_create(&key, nullptr);
    return key;
}

void zq_tls_set(zq_tls_key key, void* value)
{
    pthread_setspecific(key, value);
}

// Gives null in a thread that has not yet stored a value under this key.
void* zq_tls_get(zq_tls_key key)
{
    return pthread_getspecific(key);
}

void zq_tls_delete(zq_tls_key key)
{
    pthread_key_delete(key);
}

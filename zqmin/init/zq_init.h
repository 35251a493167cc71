/*
 * Lets an object take part in start-up and shut-down by deriving from a base whose constructor
 * registers it and whose destructor takes it out. Thread objects are on two lists, so they get
 * init() as well as thread_init().
 */
#pragma once

// Library objects that need start-up and shut-down work register by existing.
class zq_init_class {
public:
    zq_init_class();
    virtual int init_type();        // pass 0..9; the base returns 9
    virtual void init() {}
    virtual void uninit() {}
    virtual ~zq_init_class();

private:
    friend void zq_init();
    friend void zq_uninit();
    zq_init_class* next_init;
};

class zq_thread_init_class : public zq_init_class {
public:
    zq_thread_init_class();
    ~zq_thread_init_class() override;
    // Pass 1 runs before the default 9 and is undone after it.
    int init_type() override { return 1; }
    virtual void thread_init() {}
    virtual void thread_uninit() {}

private:
    friend void zq_thread_init_all();
    friend void zq_thread_uninit_all();
    zq_thread_init_class* next_thread;
};

void zq_init();
void zq_uninit();
bool zq_is_initialised();
void zq_thread_init_all();
void zq_thread_uninit_all();

/*
 * Runs start-up and shut-down work for objects that link themselves into lists as they are
 * constructed. zq_init walks the list once per pass, from 0 to 9, and then starts the thread
 * objects; zq_uninit stops those first and goes through the passes backwards. Constructors push at
 * the head, so objects of the same pass run newest first in both directions.
 */
#include "zqmin/init/zq_init.h"

// The lists are filled during static construction, before any thread exists, and
// walked only by zq_init/zq_uninit on the main thread, so they take no lock. Plain
// pointers are zero-initialised before any constructor runs.
static zq_init_class* init_list_head = nullptr;
static zq_thread_init_class* thread_list_head = nullptr;
static bool initialised = false;

static const int first_pass = 0;
static const int last_pass = 9;

zq_init_class::zq_init_class() : next_init(init_list_head)
{
    init_list_head = this;
}

zq_init_class::~zq_init_class()
{
    // Walks the links rather than the objects, so removing the head needs no special case.
    zq_init_class** link = &init_list_head;
    while (*link && *link != this)
        link = &(*link)->next_init;
    if (*link)
        *link = next_init;
}

int zq_init_class::init_type()
{
    return 9;
}

zq_thread_init_class::zq_thread_init_class() : next_thread(thread_list_head)
{
    thread_list_head = this;
}

zq_thread_init_class::~zq_thread_init_class()
{
    zq_thread_init_class** link = &thread_list_head;
    while (*link && *link != this)
        link = &(*link)->next_thread;
    if (*link)
        *link = next_thread;
}

void zq_init()
{
    for (int pass = first_pass; pass <= last_pass; pass++) {
        // The pass is asked for here, not in the constructor, where the virtual call would still
        // reach the base's init_type(). A value outside 0 to 9 matches no pass.
        for (zq_init_class* object = init_list_head; object; object = object->next_init)
            if (object->init_type() == pass)
                object->init();
        // Already true while passes 1 to 9 run.
        if (pass == first_pass)
            initialised = true;
    }
    zq_thread_init_all();
}

void zq_uninit()
{
    zq_thread_uninit_all();
    for (int pass = last_pass; pass >= first_pass; pass--)
        for (zq_init_class* object = init_list_head; object; object = object->next_init)
            if (object->init_type() == pass)
                object->uninit();
    initialised = false;
}

bool zq_is_initialised()
{
    return initialised;
}

void zq_thread_init_all()
{
    for (zq_thread_init_class* object = thread_list_head; object; object = object->next_thread)
        object->thread_init();
}

void zq_thread_uninit_all()
{
    for (zq_thread_init_class* object = thread_list_head; object; object = object->next_thread)
        object->thread_uninit();
}

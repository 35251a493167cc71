/*
 * Checks in which order registered objects are started and stopped. Constructing an object
 * registers it and destroying it takes it out again, so the order of declarations in a test is its
 * input. Each object writes its calls to one shared journal, which the tests clear and then
 * compare with the expected sequence.
 */
#include "zqmin/init/zq_init.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

// The test binary may hold other registered objects (the socket layer's); only
// the entries of these test objects are recorded.
namespace {

std::vector<std::string> journal;

class Recorder : public zq_init_class {
public:
    // Keeps the pointer and not a copy, so the name must outlive the object; the tests pass
    // literals.
    Recorder(const char* name, int pass) : name(name), pass(pass) {}
    int init_type() override { return pass; }
    // The suffix records the initialised flag at the moment of the call: "+" when set, "-" when
    // not.
    void init() override { journal.push_back(std::string("init ") + name + (zq_is_initialised() ? "+" : "-")); }
    void uninit() override { journal.push_back(std::string("uninit ") + name); }

private:
    const char* name;
    int pass;
};

// Leaves init_type alone, so it runs in the base class's own pass, which comes after "late" in
// pass 7.
class DefaultPass : public zq_init_class {
public:
    void init() override { journal.push_back("init default"); }
    void uninit() override { journal.push_back("uninit default"); }
};

class ThreadRecorder : public zq_thread_init_class {
public:
    void init() override { journal.push_back("init thread-object"); }
    void uninit() override { journal.push_back("uninit thread-object"); }
    void thread_init() override { journal.push_back("thread_init"); }
    void thread_uninit() override { journal.push_back("thread_uninit"); }
};

} // namespace

// Within a pass the object constructed last runs first. Shutdown takes the passes backwards but
// keeps that order inside each one, so "second-of-3" comes before "first-of-3" both times. Passes
// 10 and -1 are out of range and their objects are not run at all.
TEST(InitRegistry, PassesRunInOrderLastConstructedFirst)
{
    journal.clear();
    DefaultPass default_pass;
    Recorder late("late", 7);
    Recorder first("first-of-3", 3);
    Recorder zero("zero", 0);
    Recorder second("second-of-3", 3);
    Recorder too_high("ten", 10);
    Recorder negative("negative", -1);
    ThreadRecorder thread_object;
    {
        // Destroyed at once: it must leave the list and never run.
        Recorder gone("gone", 3);
    }

    EXPECT_FALSE(zq_is_initialised());
    zq_init();
    EXPECT_TRUE(zq_is_initialised());
    // Copied before the journal is cleared, so that startup and shutdown are compared separately.
    std::vector<std::string> started = journal;
    journal.clear();
    zq_uninit();
    EXPECT_FALSE(zq_is_initialised());

    // The flag is set after pass 0, so pass 0 sees it cleared and later passes set.
    EXPECT_EQ(started, (std::vector<std::string>{
                           "init zero-",
                           "init thread-object",
                           "init second-of-3+",
                           "init first-of-3+",
                           "init late+",
                           "init default",
                           "thread_init",
                       }));
    EXPECT_EQ(journal, (std::vector<std::string>{
                           "thread_uninit",
                           "uninit default",
                           "uninit late",
                           "uninit second-of-3",
                           "uninit first-of-3",
                           "uninit thread-object",
                           "uninit zero",
                       }));
}

TEST(InitRegistry, DestroyedObjectsLeaveBothLists)
{
    {
        // A thread object is called by both the general and the per-thread walk. If its destructor
        // left it in either list, a later walk would call a dead object.
        ThreadRecorder gone_thread_object;
        Recorder gone("gone", 1);
    }
    journal.clear();
    zq_thread_init_all();
    zq_thread_uninit_all();
    EXPECT_TRUE(journal.empty());
}

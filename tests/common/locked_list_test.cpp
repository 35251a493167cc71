#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "common/list/LL.h"
#include "common/meta/Meta.h"
#include "common/meta/MetaList.h"

namespace {

void* v(intptr_t i) { return reinterpret_cast<void*>(i); }

// Runs f on n threads at once and waits for all of them.
template <class F> void onThreads(int n, F f) {
    std::vector<std::thread> threads;
    for (int t = 0; t < n; ++t) threads.emplace_back(f, t);
    for (std::thread& thread : threads) thread.join();
}

}  // namespace

// Every operation of the locked list takes its lock, the ones a plain list has
// without one (insert at, contains, shuffle, remove after) included: threads
// that use them together lose and repeat no element.
TEST(LockedList, EveryOperationIsOneStepUnderTheLock) {
    LLsafe list;
    const int perThread = 2000;
    onThreads(4, [&](int t) {
        for (int i = 1; i <= perThread; ++i) {
            intptr_t mine = t * perThread + i;
            switch (i % 4) {
            case 0: list.insertAt(i % 7, v(mine)); break;
            case 1: list.append(v(mine)); break;
            case 2: list.addUnique(v(mine)); break;
            default: list.prepend(v(mine)); break;
            }
            if (i % 50 == 0) list.shuffle();
            EXPECT_TRUE(list.contains(v(mine)));
        }
    });
    EXPECT_EQ(list.count(), 4 * perThread);
    onThreads(4, [&](int t) {
        for (int i = 1; i <= perThread; ++i) EXPECT_TRUE(list.remove(v(t * perThread + i)));
    });
    EXPECT_EQ(list.count(), 0);
    for (int i = 1; i <= 4 * perThread; ++i) list.append(v(i));
    std::atomic<int> taken{0};
    onThreads(4, [&](int) {
        while (list.removeAfter(nullptr)) ++taken;
    });
    EXPECT_EQ(taken, 4 * perThread);
    EXPECT_EQ(list.count(), 0);
}

// A walk with the unlocked operations belongs inside the lock; one made while
// another thread holds the lock stops the program where it happens.
TEST(LockedListDeathTest, AWalkWhileAnotherThreadHoldsTheLockStops) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    LLsafe list;
    list.append(v(1));
    {
        LLsafe::Guard guard(list);
        LLNode* cursor = nullptr;
        EXPECT_EQ(LL::nextElement(&list, cursor), v(1));
        EXPECT_TRUE(list.heldHere());
    }
    EXPECT_FALSE(list.heldHere());
    auto walkWhileHeldElsewhere = [&list] {
        std::atomic<bool> holding{false};
        std::atomic<bool> done{false};
        std::thread holder([&] {
            LLsafe::Guard guard(list);
            holding = true;
            while (!done) std::this_thread::yield();
        });
        while (!holding) std::this_thread::yield();
        LLNode* cursor = nullptr;
        LL::nextElement(&list, cursor);
        done = true;
        holder.join();
    };
    EXPECT_DEATH(walkWhileHeldElsewhere(), "without its lock");
}

// Two record lists copied and merged into each other from two threads at once
// never wait on each other, and each copy is whole.
TEST(LockedList, RecordListsCopiedIntoEachOtherAtOnceDoNotDeadlock) {
    MetaList a, b;
    for (int i = 0; i < 20; ++i) {
        a.add(new Meta());
        b.add(new Meta());
    }
    std::vector<MetaList*> spare{new MetaList(), new MetaList()};
    onThreads(2, [&](int t) {
        MetaList* mine = t ? &a : &b;
        MetaList* other = t ? &b : &a;
        for (int i = 0; i < 300; ++i) {
            spare[t]->copyFrom(other);
            EXPECT_EQ(spare[t]->count(), 20);
            spare[t]->deleteAll();
            mine->removeAll(other);
            mine->appendAll(spare[t]);
        }
    });
    a.deleteAll();
    b.deleteAll();
    for (MetaList* list : spare) delete list;
}

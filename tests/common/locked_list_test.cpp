#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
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

// The unlocked operations of a locked list are reached through the Guard that
// holds its lock: a walk, an iterator and the shortcuts work there.
TEST(LockedList, TheGuardOffersTheUnlockedOperations) {
    LLsafe list;
    for (intptr_t i = 1; i <= 4; ++i) list.append(v(i));
    LLsafe::Guard guard(list);
    EXPECT_TRUE(list.heldHere());
    std::vector<void*> walked;
    for (LLNode* cursor = nullptr; void* e = guard.next(cursor);) walked.push_back(e);
    EXPECT_EQ(walked, (std::vector<void*>{v(1), v(2), v(3), v(4)}));
    ListIterator it(guard);
    it.next();
    it.removeCurrent();
    it.next();
    it.insertAfter(v(9));
    guard.add(v(5));
    EXPECT_TRUE(guard.remove(v(3)));
    EXPECT_EQ(guard.count(), 4);
    EXPECT_EQ(guard.get(1), v(9));
    // The plain view of the list, for code that reads lists of either kind.
    LLNode* cursor = nullptr;
    EXPECT_EQ(LL::nextElement(guard.plain(), cursor), v(2));
    EXPECT_EQ(list.heldList(), guard.plain());
    guard.clear();
    EXPECT_EQ(guard.count(), 0);
}

// Code that reaches a locked list as a plain one and uses an unlocked operation
// without holding its lock stops where it does, whether or not another thread
// is in the list at that moment.
TEST(LockedListDeathTest, UnlockedUseWithoutTheLockStops) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    LLsafe list;
    list.append(v(1));
    LL* plain = &list;
    EXPECT_FALSE(list.heldHere());
    struct Case {
        const char* what;
        std::function<void()> use;
    };
    const Case cases[] = {
        {"walk", [plain] { LLNode* cursor = nullptr; LL::nextElement(plain, cursor); }},
        {"iterator", [plain] { ListIterator it(plain); }},
        {"count", [plain] { plain->getCount(); }},
        {"add", [plain] { plain->add(v(2)); }},
        {"remove", [plain] { plain->removeItem(v(1)); }},
        {"clear", [plain] { plain->removeAll(); }},
        {"insert", [plain] { plain->insertAfter(nullptr, v(2)); }},
        {"tail", [plain] { plain->tailNode(); }},
        {"held view", [&list] { list.heldList(); }},
        {"plain count", [plain] { plain->LL::count(); }},
        {"plain replace", [plain] { plain->LL::setAt(0, v(2)); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_DEATH(c.use(), "without its lock");
    }
    // Nothing was changed by the refused uses.
    EXPECT_EQ(list.count(), 1);
    EXPECT_EQ(list.get(0), v(1));
}

// Another thread's lock is no licence either: a walk while another thread
// holds the lock stops.
TEST(LockedListDeathTest, AWalkWhileAnotherThreadHoldsTheLockStops) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    LLsafe list;
    list.append(v(1));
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
        LL::nextElement(static_cast<LL*>(&list), cursor);
        done = true;
        holder.join();
    };
    EXPECT_DEATH(walkWhileHeldElsewhere(), "without its lock");
}

// Threads that add, remove and walk through guards under load keep the count
// right: every element added and not taken out is there once.
TEST(LockedList, GuardedChangesFromTwoThreadsKeepTheCount) {
    LLsafe list;
    const int perThread = 3000;
    onThreads(2, [&](int t) {
        for (int i = 1; i <= perThread; ++i) {
            intptr_t mine = (t + 1) * 1000000 + i;
            LLsafe::Guard guard(list);
            guard.add(v(mine));
            if (i % 3 == 0) {
                EXPECT_TRUE(guard.remove(v(mine)));
            }
            if (i % 100 == 0) {
                int walked = 0;
                for (LLNode* cursor = nullptr; guard.next(cursor);) walked++;
                EXPECT_EQ(walked, guard.count());
            }
        }
    });
    LLsafe::Guard guard(list);
    std::vector<void*> left;
    for (LLNode* cursor = nullptr; void* e = guard.next(cursor);) left.push_back(e);
    EXPECT_EQ(static_cast<int>(left.size()), 2 * (perThread - perThread / 3));
    std::sort(left.begin(), left.end());
    EXPECT_TRUE(std::adjacent_find(left.begin(), left.end()) == left.end());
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

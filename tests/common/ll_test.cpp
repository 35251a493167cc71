#include <gtest/gtest.h>

#include <cstdint>
#include <thread>
#include <vector>

#include "common/list/LL.h"

namespace {

void* v(intptr_t n) { return reinterpret_cast<void*>(n); }

std::vector<intptr_t> items(LL& list) {
    std::vector<intptr_t> out;
    LLNode* cursor = nullptr;
    while (void* e = LL::nextElement(&list, cursor)) out.push_back(reinterpret_cast<intptr_t>(e));
    return out;
}

// A locked list is walked under its lock.
std::vector<intptr_t> items(LLsafe& list) {
    std::vector<intptr_t> out;
    LLsafe::Guard guard(list);
    LLNode* cursor = nullptr;
    while (void* e = guard.next(cursor)) out.push_back(reinterpret_cast<intptr_t>(e));
    return out;
}

void fill(LL& list, std::initializer_list<intptr_t> values) {
    for (intptr_t x : values) list.append(v(x));
}

using Items = std::vector<intptr_t>;

// Compares by value / 10, so 21 and 22 are equal; null ranks after everything.
bool lessByTens(void* a, void* b) {
    if (!a) return false;
    if (!b) return true;
    return reinterpret_cast<intptr_t>(a) / 10 < reinterpret_cast<intptr_t>(b) / 10;
}

class ByTens : public LLSortFunctor {
public:
    bool less(void* a, void* b) override { return lessByTens(a, b); }
};

}  // namespace

TEST(LLTest, AppendPrependAndNull) {
    LL list;
    list.append(v(2));
    list.prepend(v(1));
    list.append(nullptr);
    list.prepend(nullptr);
    list.append(v(3));
    EXPECT_EQ(items(list), (Items{1, 2, 3}));
    EXPECT_EQ(list.count(), 3);
    EXPECT_EQ(list.get(0), v(1));
    EXPECT_EQ(list.get(2), v(3));
    EXPECT_EQ(list.get(3), nullptr);
    EXPECT_EQ(list.get(-1), nullptr);
    EXPECT_TRUE(list.contains(v(2)));
    EXPECT_FALSE(list.contains(v(4)));
    EXPECT_FALSE(list.addUnique(v(2)));
    EXPECT_TRUE(list.addUnique(v(4)));
    EXPECT_EQ(items(list), (Items{1, 2, 3, 4}));
}

TEST(LLTest, IndexedInsertSetAndRemove) {
    struct Case {
        Items start;
        const char* op;
        int index;
        Items result;
    } cases[] = {
        {{1, 2}, "insertAt", 5, {1, 2, 9}},
        {{1, 2}, "insertAt", 0, {9, 1, 2}},
        {{1, 2}, "insertAt", 1, {1, 9, 2}},
        {{1, 2}, "insertAt", 2, {1, 2, 9}},
        {{}, "insertAt", 3, {9}},
        {{1, 2, 3}, "setAt", 7, {1, 2, 3, 9}},
        {{1, 2, 3}, "setAt", 1, {1, 9, 3}},
        {{1, 2, 3}, "setAt", 3, {1, 2, 3, 9}},
        {{1, 2, 3}, "removeAt", 3, {1, 2, 3}},
        {{1, 2, 3}, "removeAt", 0, {2, 3}},
        {{1, 2, 3}, "removeAt", 2, {1, 2}},
        {{1, 2, 3}, "removeAt", -1, {1, 2, 3}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.op) + " " + std::to_string(c.index));
        LL list;
        for (intptr_t x : c.start) list.append(v(x));
        if (std::string(c.op) == "insertAt")
            list.insertAt(c.index, v(9));
        else if (std::string(c.op) == "setAt")
            list.setAt(c.index, v(9));
        else {
            void* removed = list.removeAt(c.index);
            bool inRange = c.index >= 0 && c.index < int(c.start.size());
            EXPECT_EQ(removed, inRange ? v(c.start[size_t(c.index)]) : nullptr);
        }
        EXPECT_EQ(items(list), c.result);
        // The tail is right: an append lands at the end.
        list.append(v(100));
        EXPECT_EQ(items(list).back(), 100);
        EXPECT_EQ(list.count(), int(c.result.size()) + 1);
    }
}

TEST(LLTest, RemoveMovesTail) {
    LL list;
    fill(list, {1, 2, 3});
    EXPECT_TRUE(list.remove(v(3)));
    EXPECT_FALSE(list.remove(v(3)));
    list.append(v(4));
    EXPECT_EQ(items(list), (Items{1, 2, 4}));
    EXPECT_TRUE(list.remove(v(1)));
    EXPECT_TRUE(list.remove(v(2)));
    EXPECT_TRUE(list.remove(v(4)));
    EXPECT_EQ(list.count(), 0);
    list.append(v(5));
    list.prepend(v(6));
    EXPECT_EQ(items(list), (Items{6, 5}));

    // removeAfter: null means after the sentinel; the given node comes back.
    EXPECT_EQ(list.removeAfter(nullptr), list.sentinelNode());
    EXPECT_EQ(items(list), (Items{5}));
    LLNode* only = list.sentinelNode()->next;
    EXPECT_EQ(list.removeAfter(only), nullptr);  // nothing after the last node
    EXPECT_EQ(list.removeAfter(nullptr), list.sentinelNode());
    EXPECT_EQ(list.removeAfter(nullptr), nullptr);
    list.append(v(7));
    EXPECT_EQ(items(list), (Items{7}));
}

TEST(LLTest, ListOperations) {
    LL a, b;
    fill(a, {1, 2, 3, 2});
    fill(b, {2, 4});
    a.appendAll(&b);
    EXPECT_EQ(items(a), (Items{1, 2, 3, 2, 2, 4}));
    a.appendAll(nullptr);
    a.removeList(&b);  // each element once
    EXPECT_EQ(items(a), (Items{1, 3, 2, 2}));
    a.clear();
    EXPECT_EQ(a.count(), 0);
    a.append(v(8));
    EXPECT_EQ(items(a), (Items{8}));

    // nextElement starts again after the end.
    LLNode* cursor = nullptr;
    EXPECT_EQ(LL::nextElement(&a, cursor), v(8));
    EXPECT_EQ(LL::nextElement(&a, cursor), nullptr);
    EXPECT_EQ(LL::nextElement(&a, cursor), v(8));
}

// deleteAll deletes each element as the type it was made as, so its destructor
// runs (and frees what it holds: the leak detector checks); a locked list is
// emptied under the lock its caller holds.
TEST(LLTest, DeleteAllRunsEachElementsDestructor) {
    struct Counted {
        explicit Counted(int& deaths) : deaths(deaths) {}
        ~Counted() { ++deaths; }
        int& deaths;
        std::vector<char> held = std::vector<char>(64);
    };
    int deaths = 0;
    LL plain;
    for (int i = 0; i < 3; ++i) plain.append(new Counted(deaths));
    plain.deleteAll<Counted>();
    EXPECT_EQ(deaths, 3);
    EXPECT_EQ(plain.count(), 0);

    LLsafe locked;
    for (int i = 0; i < 2; ++i) locked.append(new Counted(deaths));
    {
        LLsafe::Guard guard(locked);
        guard.plain()->deleteAll<Counted>();
    }
    EXPECT_EQ(deaths, 5);
    EXPECT_EQ(locked.count(), 0);
}

TEST(LLTest, ListOperationsWithItself) {
    // A list given itself: appendAll doubles it once (no endless walk) and
    // removeList empties it (no walk over a freed node).
    LL a;
    fill(a, {1, 2, 3});
    a.appendAll(&a);
    EXPECT_EQ(items(a), (Items{1, 2, 3, 1, 2, 3}));
    a.removeList(&a);
    EXPECT_EQ(a.count(), 0);
    a.append(v(4));
    EXPECT_EQ(items(a), (Items{4}));

    LLsafe s;
    fill(s, {5, 6});
    s.appendAll(&s);
    EXPECT_EQ(items(s), (Items{5, 6, 5, 6}));
    s.removeList(&s);
    EXPECT_EQ(s.count(), 0);
}

TEST(LLTest, SortOrderRules) {
    struct Case {
        Items in;
        Items out;
    } cases[] = {
        {{30, 10, 20}, {10, 20, 30}},
        {{21, 22}, {21, 22}},              // equal to the head: stays behind it
        {{10, 21, 22}, {10, 22, 21}},      // equal to later ones: goes before the first
        {{}, {}},
        {{50}, {50}},
        {{50, 40, 30, 20, 10}, {10, 20, 30, 40, 50}},
        {{10, 20, 30, 40}, {10, 20, 30, 40}},
        {{20, 10, 20, 10}, {10, 10, 20, 20}},
    };
    ByTens functor;
    for (const Case& c : cases) {
        for (int how = 0; how < 2; ++how) {
            LL list;
            for (intptr_t x : c.in) list.append(v(x));
            if (how == 0)
                list.sort(&functor);
            else
                list.sortBy(lessByTens);
            EXPECT_EQ(items(list), c.out) << how;
            list.append(v(99));  // the tail was found again
            EXPECT_EQ(items(list).back(), 99);
        }
    }
}

TEST(LLTest, Shuffle) {
    LL empty;
    empty.shuffle();
    EXPECT_EQ(empty.count(), 0);
    LL list;
    for (intptr_t i = 1; i <= 50; ++i) list.append(v(i));
    list.shuffle();
    Items got = items(list);
    EXPECT_EQ(got.size(), 50u);
    std::sort(got.begin(), got.end());
    for (intptr_t i = 1; i <= 50; ++i) EXPECT_EQ(got[size_t(i - 1)], i);
    list.append(v(51));
    EXPECT_EQ(items(list).back(), 51);
}

TEST(ListIteratorTest, WalkSkipAndRemove) {
    LL list;
    fill(list, {1, 2, 3});
    ListIterator it(&list);
    EXPECT_TRUE(it.hasMore());
    EXPECT_EQ(it.next(), v(1));
    EXPECT_EQ(it.next(), v(2));
    it.removeCurrent();
    EXPECT_EQ(it.next(), v(3));
    EXPECT_FALSE(it.hasMore());
    EXPECT_EQ(it.next(), nullptr);
    EXPECT_EQ(items(list), (Items{1, 3}));

    it.reset();
    it.skip(5);
    EXPECT_FALSE(it.hasMore());

    // Removing every element while walking, the last one included.
    it.reset();
    while (it.hasMore()) {
        it.next();
        it.removeCurrent();
    }
    EXPECT_EQ(list.count(), 0);
    list.append(v(4));  // the tail moved back to the sentinel
    EXPECT_EQ(items(list), (Items{4}));

    ListIterator none(&list);
    none.removeCurrent();  // nothing returned yet: nothing happens
    EXPECT_EQ(items(list), (Items{4}));
}

TEST(ListIteratorTest, InsertBeforeAndAfter) {
    LL list;
    fill(list, {1, 2, 3});
    ListIterator it(&list);
    EXPECT_EQ(it.next(), v(1));
    it.insertAfter(v(9));
    Items walked;
    while (it.hasMore()) walked.push_back(reinterpret_cast<intptr_t>(it.next()));
    EXPECT_EQ(walked, (Items{2, 3}));
    EXPECT_EQ(items(list), (Items{1, 9, 2, 3}));

    // insertAfter on the last element moves the tail.
    it.insertAfter(v(8));
    list.append(v(7));
    EXPECT_EQ(items(list), (Items{1, 9, 2, 3, 8, 7}));

    LL other;
    fill(other, {1, 2, 3});
    ListIterator in(&other);
    in.next();
    in.next();  // 2
    in.insertBefore(v(5));
    EXPECT_EQ(items(other), (Items{1, 5, 2, 3}));
    // The inserted element is now the last returned one: removing it removes 5.
    in.removeCurrent();
    EXPECT_EQ(items(other), (Items{1, 2, 3}));
    EXPECT_EQ(in.next(), v(3));

    // After an insertBefore, removing the inserted element keeps the walk's
    // place: the next removal takes the element next returned, not another.
    LL walk;
    fill(walk, {1, 2, 3, 4});
    ListIterator w(&walk);
    w.next();
    EXPECT_EQ(w.next(), v(2));
    w.insertBefore(v(5));
    w.removeCurrent();
    EXPECT_EQ(w.next(), v(3));
    w.removeCurrent();
    EXPECT_EQ(items(walk), (Items{1, 2, 4}));
    // The same after an insertAfter, whose element the walk does not visit.
    w.reset();
    EXPECT_EQ(w.next(), v(1));
    w.insertAfter(v(6));
    w.removeCurrent();
    EXPECT_EQ(w.next(), v(2));
    w.removeCurrent();
    EXPECT_EQ(items(walk), (Items{6, 4}));

    ListIterator first(&other);
    first.next();
    first.insertBefore(v(6));  // before the first element
    EXPECT_EQ(items(other), (Items{6, 1, 2, 3}));
    EXPECT_EQ(first.next(), v(2));
}

TEST(LLsafeTest, OperationsThatCallOtherOperations) {
    // These run other list operations internally; none may take the
    // non-recursive mutex twice.
    LLsafe list;
    fill(list, {1, 2, 3});
    list.setAt(7, v(4));  // past the end: appends
    list.setAt(0, v(5));
    EXPECT_EQ(items(list), (Items{5, 2, 3, 4}));
    LL gone;
    fill(gone, {2, 4});
    list.removeList(&gone);
    EXPECT_EQ(items(list), (Items{5, 3}));
    EXPECT_TRUE(list.addUnique(v(6)));
    EXPECT_FALSE(list.addUnique(v(6)));
    list.insertAt(1, v(7));
    list.shuffle();
    EXPECT_EQ(list.count(), 4);
    list.sortBy([](void* a, void* b) {
        return a && (!b || reinterpret_cast<intptr_t>(a) < reinterpret_cast<intptr_t>(b));
    });
    EXPECT_EQ(items(list), (Items{3, 5, 6, 7}));
    {
        LLsafe::Guard guard(list);
        guard.add(v(8));
        EXPECT_EQ(guard.count(), 5);
        EXPECT_EQ(guard.get(4), v(8));
        EXPECT_TRUE(guard.contains(v(8)));
        EXPECT_TRUE(guard.remove(v(8)));
        EXPECT_FALSE(guard.contains(v(8)));
    }
    list.clear();
    EXPECT_EQ(list.count(), 0);
}

TEST(LLsafeTest, TwoThreads) {
    LLsafe list;
    const int perThread = 3000;
    auto worker = [&list](intptr_t base) {
        for (intptr_t i = 1; i <= perThread; ++i) {
            list.append(v(base + i));
            list.addUnique(v(base + i));  // already there: never added twice
            if (i % 3 == 0) {
                EXPECT_TRUE(list.remove(v(base + i)));
            }
            list.count();
        }
    };
    std::thread a(worker, 0), b(worker, 1000000);
    a.join();
    b.join();
    EXPECT_EQ(list.count(), 2 * (perThread - perThread / 3));
    Items got = items(list);
    std::sort(got.begin(), got.end());
    EXPECT_TRUE(std::adjacent_find(got.begin(), got.end()) == got.end());
}

TEST(LLsafeTest, AddUniqueRacesAddOnce) {
    // Two threads adding the same elements: each one ends up in the list once.
    for (int round = 0; round < 20; ++round) {
        LLsafe list;
        auto worker = [&list] {
            for (intptr_t i = 1; i <= 200; ++i) list.addUnique(v(i));
        };
        std::thread a(worker), b(worker);
        a.join();
        b.join();
        ASSERT_EQ(list.count(), 200);
    }
}

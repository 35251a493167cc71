#pragma once
#include <atomic>
#include <cstdint>

#include "zqmin/threads/linux/zq_threads.h"

class LLsafe;

// A node of a list: one element pointer and the next node.
struct LLNode {
    void* element;
    LLNode* next;
};

// Comparator object for sorting; must rank null (the end marker) after every element.
class LLSortFunctor {
public:
    virtual bool less(void* a, void* b) = 0;

protected:
    ~LLSortFunctor() {}
};

// A singly linked, circular list of untyped element pointers with a sentinel node.
// The list never owns its elements; a null element is never stored.
class LL {
public:
    LL();
    virtual ~LL();
    LL(const LL&) = delete;
    LL& operator=(const LL&) = delete;

    virtual void append(void* element);
    virtual void prepend(void* element);
    virtual bool addUnique(void* element);
    virtual void setAt(int index, void* element);
    virtual void insertAt(int index, void* element);
    virtual bool remove(void* element);
    virtual void* removeAt(int index);
    virtual void clear();
    virtual int count();
    virtual void* get(int index);
    virtual LLNode* removeAfter(LLNode* node);
    virtual bool contains(void* element);
    virtual void appendAll(LL* other);
    virtual void removeList(LL* other);
    virtual void sort(LLSortFunctor* comparator);
    virtual void sortBy(bool (*less)(void* a, void* b));
    virtual void shuffle();

    LLNode* insertAfter(LLNode* node, void* element);
    // Deletes every element as a T, then empties the list: for a list whose
    // elements were all made by new T and belong to it. Other elements are
    // released by whoever made them.
    template <class T> void deleteAll() {
        checkHeld();
        for (LLNode* n = sentinel.next; n != &sentinel; n = n->next) delete static_cast<T*>(n->element);
        LL::clear();
    }
    static void* nextElement(LL* list, LLNode*& cursor);
    // A locked list is walked through the Guard that holds its lock.
    static void* nextElement(LLsafe* list, LLNode*& cursor) = delete;
    LLNode* sentinelNode();
    LLNode* tailNode() {
        checkHeld();
        return tail;
    }
    // Counters for indexes kept beside a list: appends at the end, and every
    // other change of membership, order or element. While only appends happened,
    // the nodes an index saw are still there, in the same order.
    uint64_t appendCount() const { return appends; }
    uint64_t otherChangeCount() const { return otherChanges; }

    // Unlocked shortcuts for code that holds an LLsafe's lock.
    int getCount() { checkHeld(); return LL::count(); }
    void add(void* element) { checkHeld(); LL::append(element); }
    bool removeItem(void* element) { checkHeld(); return LL::remove(element); }
    void removeAll() { checkHeld(); LL::clear(); }

    // The unlocked operations call this first; a locked list insists that the
    // caller holds its lock.
    virtual void checkHeld() {}

protected:
    template <class Less> void insertionSort(Less less);
    LLNode sentinel;
    LLNode* tail;
    uint64_t appends = 0;
    uint64_t otherChanges = 0;
};

// A list with its own (non-recursive) lock. Every list operation takes the lock
// for its whole run. The unlocked operations (walks, the shortcuts, an iterator)
// are reached through the Guard that holds the lock, so a walk without the lock
// does not compile; one that reaches the list as a plain LL without holding its
// lock stops the program where it happens (while asserts are on).
//
// Lock order: a lock is taken only while no lock of its own level or of a later
// one is held.
//   1. the download list (DLPool);
//   2. a download's own lock, then its partial file's;
//   3. one of: the peer or dialing list (ClientPool), the server list (after
//      the server pool's own mutex), or a record list (MetaList) - never two
//      record lists together;
//   4. a message-queue lane or a connection's send queue (TCP or UDP), under
//      which no other list lock is taken.
class LLsafe : public LL {
public:
    // Holds the list's lock for a walk or several changes made as one step, and
    // offers the list's unlocked operations while it does.
    class Guard {
    public:
        explicit Guard(LLsafe& list) : list(list) { list.lock(); }
        explicit Guard(LLsafe* list) : Guard(*list) {}
        ~Guard() { list.unlock(); }
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;

        // Walks the list: a null cursor starts at the first element; null at the end.
        void* next(LLNode*& cursor) { return LL::nextElement(static_cast<LL*>(&list), cursor); }
        int count() { return list.LL::count(); }
        void* get(int index) { return list.LL::get(index); }
        void add(void* element) { list.LL::append(element); }
        bool remove(void* element) { return list.LL::remove(element); }
        void clear() { list.LL::clear(); }
        bool contains(void* element) { return list.LL::contains(element); }
        // The list as a plain one, for code that reads lists of either kind.
        LL* plain() { return &list; }

    private:
        friend class ListIterator;
        LLsafe& list;
    };

    LLsafe();
    ~LLsafe() override;
    void append(void* element) override;
    void prepend(void* element) override;
    bool addUnique(void* element) override;
    void setAt(int index, void* element) override;
    void insertAt(int index, void* element) override;
    bool remove(void* element) override;
    void* removeAt(int index) override;
    void clear() override;
    int count() override;
    void* get(int index) override;
    LLNode* removeAfter(LLNode* node) override;
    bool contains(void* element) override;
    void appendAll(LL* other) override;
    void removeList(LL* other) override;
    void sort(LLSortFunctor* comparator) override;
    void sortBy(bool (*less)(void* a, void* b)) override;
    void shuffle() override;

    void lock();
    void unlock();
    // Whether the calling thread holds the lock.
    bool heldHere() const;
    // The list as a plain one, for code that already holds its lock (checked).
    LL* heldList() {
        checkHeld();
        return this;
    }

    void checkHeld() override;

    // The unlocked shortcuts go through the Guard.
    int getCount() = delete;
    void add(void* element) = delete;
    bool removeItem(void* element) = delete;
    void removeAll() = delete;

private:
    zq_mutex mutex;
    // Who holds the lock: written only by the holder, read by anyone.
    std::atomic<bool> held;
    std::atomic<zq_thread_id> holder;
};

// Walks an LL; can remove or insert at its position.
class ListIterator {
public:
    explicit ListIterator(LL* list);
    // A locked list is walked while a Guard holds its lock.
    explicit ListIterator(LLsafe::Guard& guard) : ListIterator(static_cast<LL*>(&guard.list)) {}
    explicit ListIterator(LLsafe* list) = delete;
    void reset();
    bool hasMore() const { return current != nullptr; }
    void* next();
    void skip(int n);
    void removeCurrent();
    void insertBefore(void* element);
    void insertAfter(void* element);

private:
    LLNode* cursor;
    LLNode* lastReturned;
    LLNode* beforeLast;
    LLNode* beforeCursor;
    void* current;
    LL* list;
};

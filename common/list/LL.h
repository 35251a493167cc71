#pragma once
#include <atomic>
#include <cstdint>

#include "zqmin/threads/linux/zq_threads.h"

// A node of a list: one element pointer and the next node.
struct LLNode {
    void* element;
    LLNode* next;
};

// Comparator object for sorting; must rank null (the end marker) after every element.
class LLSortFuntor {
public:
    virtual bool less(void* a, void* b) = 0;

protected:
    ~LLSortFuntor() {}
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
    virtual void sort(LLSortFuntor* comparator);
    virtual void sortBy(bool (*less)(void* a, void* b));
    virtual void shuffle();

    LLNode* insertAfter(LLNode* node, void* element);
    // Frees every element with the plain memory release (no destructor), then empties.
    void deleteAll();
    static void* nextElement(LL* list, LLNode*& cursor);
    LLNode* sentinelNode();
    LLNode* tailNode() { return tail; }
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
// for its whole run; the unlocked operations (walks, the shortcuts, an iterator)
// are only for a thread that holds the lock through a Guard or lock(): one used
// while another thread holds the lock stops the program (while asserts are on).
class LLsafe : public LL {
public:
    // Holds the list's lock for a walk or several changes made as one step.
    class Guard {
    public:
        explicit Guard(LLsafe& list) : list(list) { list.lock(); }
        explicit Guard(LLsafe* list) : Guard(*list) {}
        ~Guard() { list.unlock(); }
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;

    private:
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
    void sort(LLSortFuntor* comparator) override;
    void sortBy(bool (*less)(void* a, void* b)) override;
    void shuffle() override;

    void lock();
    void unlock();
    // Whether the calling thread holds the lock.
    bool heldHere() const;
    void* getUnlocked(int index) { checkHeld(); return LL::get(index); }

    void checkHeld() override;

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

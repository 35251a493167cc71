#pragma once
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
    LLNode* sentinelNode() { return &sentinel; }
    LLNode* tailNode() { return tail; }
    // Counters for indexes kept beside a list: appends at the end, and every
    // other change of membership, order or element. While only appends happened,
    // the nodes an index saw are still there, in the same order.
    uint64_t appendCount() const { return appends; }
    uint64_t otherChangeCount() const { return otherChanges; }

    // Unlocked shortcuts for code that holds an LLsafe's mutex.
    int getCount() { return LL::count(); }
    void add(void* element) { LL::append(element); }
    bool removeItem(void* element) { return LL::remove(element); }
    void removeAll() { LL::clear(); }

protected:
    template <class Less> void insertionSort(Less less);
    LLNode sentinel;
    LLNode* tail;
    uint64_t appends = 0;
    uint64_t otherChanges = 0;
};

// An LL with its own (non-recursive) mutex.
class LLsafe : public LL {
public:
    ~LLsafe() override;
    void append(void* element) override;
    void prepend(void* element) override;
    bool addUnique(void* element) override;
    void setAt(int index, void* element) override;
    bool remove(void* element) override;
    void* removeAt(int index) override;
    void clear() override;
    int count() override;
    void* get(int index) override;
    void appendAll(LL* other) override;
    void removeList(LL* other) override;
    void sort(LLSortFuntor* comparator) override;
    void sortBy(bool (*less)(void* a, void* b)) override;

    void lock() { mutex.lock(); }
    void unlock() { mutex.unlock(); }
    void* getUnlocked(int index) { return LL::get(index); }
    zq_mutex& getMutex() { return mutex; }

private:
    zq_mutex mutex;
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

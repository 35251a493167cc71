#pragma once
#include <atomic>

// Intrusive reference count for objects shared between components and threads.
// The count is atomic, so addRef and release may come from any thread; the
// object deletes itself when release takes the count to 0 or below.
class RefCounter {
public:
    RefCounter() : count(0) {}
    // A copy is a new object: it starts without references.
    RefCounter(const RefCounter&) : count(0) {}
    RefCounter& operator=(const RefCounter&) { return *this; }
    virtual ~RefCounter() {}

    virtual void addRef();
    // True when this call deleted the object.
    virtual bool release();
    int refCount() const { return count.load(); }

private:
    std::atomic<int> count;
};

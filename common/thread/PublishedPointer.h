#pragma once
#include <atomic>

// A global pointer to an object that one thread installs while others are already
// using the pointer (such as the active user interface, replaced by the remote
// controller's when the program's arguments are examined with the core thread
// running). The store publishes the whole object before its address: a reader
// never sees the new address with the object only half built. It reads and
// assigns like the plain pointer it replaces.
template <class T>
class PublishedPointer {
public:
    constexpr PublishedPointer(T* initial = nullptr) : pointer(initial) {}
    PublishedPointer(const PublishedPointer&) = delete;
    PublishedPointer& operator=(const PublishedPointer&) = delete;

    PublishedPointer& operator=(T* value) {
        pointer.store(value, std::memory_order_release);
        return *this;
    }
    operator T*() const { return pointer.load(std::memory_order_acquire); }
    T* operator->() const { return pointer.load(std::memory_order_acquire); }
    T* get() const { return pointer.load(std::memory_order_acquire); }

private:
    std::atomic<T*> pointer;
};

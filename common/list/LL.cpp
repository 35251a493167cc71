#include "common/list/LL.h"

#include <cassert>
#include <vector>

LL::LL() : tail(&sentinel) {
    sentinel.element = nullptr;
    sentinel.next = &sentinel;
}

LL::~LL() { LL::clear(); }

void LL::append(void* element) {
    if (!element) return;
    insertAfter(tail, element);
}

void LL::prepend(void* element) {
    if (!element) return;
    insertAfter(&sentinel, element);
}

bool LL::addUnique(void* element) {
    if (contains(element)) return false;
    append(element);
    return true;
}

void LL::setAt(int index, void* element) {
    checkHeld();
    LLNode* n = sentinel.next;
    for (int i = 0; n != &sentinel; ++i, n = n->next) {
        if (i == index) {
            if (element) {
                n->element = element;
                otherChanges++;
            }
            return;
        }
    }
    append(element);
}

void LL::insertAt(int index, void* element) {
    checkHeld();
    if (!element) return;
    LLNode* prev = &sentinel;
    for (int i = 0; i < index; ++i) {
        if (prev->next == &sentinel) break;
        prev = prev->next;
    }
    insertAfter(prev, element);
}

LLNode* LL::insertAfter(LLNode* node, void* element) {
    checkHeld();
    if (!node) node = &sentinel;
    LLNode* added = new LLNode{element, node->next};
    node->next = added;
    if (node == tail) {
        tail = added;
        appends++;
    } else {
        otherChanges++;
    }
    return added;
}

bool LL::remove(void* element) {
    checkHeld();
    for (LLNode* prev = &sentinel; prev->next != &sentinel; prev = prev->next) {
        if (prev->next->element == element) {
            LL::removeAfter(prev);
            return true;
        }
    }
    return false;
}

void* LL::removeAt(int index) {
    checkHeld();
    if (index < 0) return nullptr;
    LLNode* prev = &sentinel;
    for (int i = 0; i < index; ++i) {
        prev = prev->next;
        if (prev == &sentinel) return nullptr;
    }
    if (prev->next == &sentinel) return nullptr;
    void* element = prev->next->element;
    LL::removeAfter(prev);
    return element;
}

LLNode* LL::removeAfter(LLNode* node) {
    checkHeld();
    if (!node) node = &sentinel;
    LLNode* victim = node->next;
    if (victim == &sentinel) return nullptr;
    node->next = victim->next;
    if (victim == tail) tail = node;
    delete victim;
    otherChanges++;
    return node;
}

void LL::clear() {
    checkHeld();
    LLNode* n = sentinel.next;
    while (n != &sentinel) {
        LLNode* next = n->next;
        delete n;
        n = next;
    }
    sentinel.next = &sentinel;
    tail = &sentinel;
    otherChanges++;
}

int LL::count() {
    checkHeld();
    int c = 0;
    for (LLNode* n = sentinel.next; n != &sentinel; n = n->next) ++c;
    return c;
}

void* LL::get(int index) {
    checkHeld();
    if (index < 0) return nullptr;
    LLNode* n = sentinel.next;
    for (int i = 0; n != &sentinel; ++i, n = n->next)
        if (i == index) return n->element;
    return nullptr;
}

bool LL::contains(void* element) {
    checkHeld();
    for (LLNode* n = sentinel.next; n != &sentinel; n = n->next)
        if (n->element == element) return true;
    return false;
}

namespace {

// The elements of a list, taken before a walk that changes the list: a list
// given itself would otherwise grow forever (append) or lose the node the walk
// stands on (remove).
// A locked list is walked under its lock (which the caller must not hold).
std::vector<void*> elementsOf(LL* list) {
    std::vector<void*> out;
    auto walk = [&] {
        LLNode* cursor = nullptr;
        while (void* e = LL::nextElement(list, cursor)) out.push_back(e);
    };
    if (LLsafe* safe = dynamic_cast<LLsafe*>(list)) {
        LLsafe::Guard guard(*safe);
        walk();
    } else {
        walk();
    }
    return out;
}

}  // namespace

void LL::appendAll(LL* other) {
    if (!other) return;
    for (void* e : elementsOf(other)) append(e);
}

void LL::removeList(LL* other) {
    if (!other) return;
    for (void* e : elementsOf(other)) remove(e);
}

// Insertion sort moving nodes; the comparator ranks null (the end) after everything.
template <class Less>
void LL::insertionSort(Less less) {
    checkHeld();
    LLNode* head = sentinel.next;
    if (head == &sentinel) return;
    otherChanges++;
    LLNode* prefixTail = head;
    while (prefixTail->next != &sentinel) {
        LLNode* c = prefixTail->next;
        if (less(c->element, head->element)) {
            prefixTail->next = c->next;
            c->next = head;
            head = c;
            continue;
        }
        LLNode* p = head;
        LLNode* w = head->next;
        while (w != c && less(w->element, c->element)) {
            p = w;
            w = w->next;
        }
        if (w == c) {
            prefixTail = c;
        } else {
            prefixTail->next = c->next;
            p->next = c;
            c->next = w;
        }
    }
    sentinel.next = head;
    tail = &sentinel;
    for (LLNode* n = sentinel.next; n != &sentinel; n = n->next) tail = n;
}

void LL::sort(LLSortFunctor* comparator) {
    if (!comparator) return;
    insertionSort([comparator](void* a, void* b) { return comparator->less(a, b); });
}

void LL::sortBy(bool (*less)(void* a, void* b)) {
    if (!less) return;
    insertionSort(less);
}

void LL::shuffle() {
    checkHeld();
    std::vector<void*> pool;
    for (LLNode* n = sentinel.next; n != &sentinel; n = n->next) pool.push_back(n->element);
    LL::clear();
    for (int n = static_cast<int>(pool.size()); n >= 1; --n) {
        int i = zq_random(n);
        LL::append(pool[i]);
        pool.erase(pool.begin() + i);
    }
}

LLNode* LL::sentinelNode() {
    checkHeld();
    return &sentinel;
}

void* LL::nextElement(LL* list, LLNode*& cursor) {
    if (!cursor) {
        list->checkHeld();
        cursor = &list->sentinel;
    }
    cursor = cursor->next;
    return cursor->element;
}

// LLsafe: the same operations, each under the list's lock.
LLsafe::LLsafe() : held(false), holder() {}

LLsafe::~LLsafe() {
    Guard g(*this);
    LL::clear();
}

void LLsafe::lock() {
    mutex.lock();
    holder.store(zq_thread_self());
    held.store(true);
}

void LLsafe::unlock() {
    held.store(false);
    mutex.unlock();
}

bool LLsafe::heldHere() const { return held.load() && pthread_equal(holder.load(), zq_thread_self()); }

void LLsafe::checkHeld() {
    // An unlocked walk or change by a thread that does not hold the lock is a
    // race, caught where it happens (whether or not another thread is in the
    // list right now), not seen later as a lost or repeated element.
    assert(heldHere() && "a locked list used without its lock");
}

void LLsafe::append(void* e) { Guard g(*this); LL::append(e); }
void LLsafe::prepend(void* e) { Guard g(*this); LL::prepend(e); }
void LLsafe::setAt(int index, void* e) {
    Guard g(*this);
    if (index >= 0 && index < LL::count()) LL::setAt(index, e);
    else LL::append(e);
}
void LLsafe::insertAt(int index, void* e) { Guard g(*this); LL::insertAt(index, e); }
bool LLsafe::remove(void* e) { Guard g(*this); return LL::remove(e); }
void* LLsafe::removeAt(int index) { Guard g(*this); return LL::removeAt(index); }
void LLsafe::clear() { Guard g(*this); LL::clear(); }
int LLsafe::count() { Guard g(*this); return LL::count(); }
void* LLsafe::get(int index) { Guard g(*this); return LL::get(index); }
LLNode* LLsafe::removeAfter(LLNode* node) { Guard g(*this); return LL::removeAfter(node); }
bool LLsafe::contains(void* e) { Guard g(*this); return LL::contains(e); }
// The other list's elements are taken first, under its own lock alone: no two
// list locks are ever held together.
void LLsafe::removeList(LL* other) {
    if (!other) return;
    std::vector<void*> elements = elementsOf(other);
    Guard g(*this);
    for (void* e : elements) LL::remove(e);
}
// The check and the append are one step, so two threads never add the same element twice.
bool LLsafe::addUnique(void* e) {
    Guard g(*this);
    if (LL::contains(e)) return false;
    LL::append(e);
    return true;
}
void LLsafe::sort(LLSortFunctor* c) { Guard g(*this); LL::sort(c); }
void LLsafe::sortBy(bool (*less)(void*, void*)) { Guard g(*this); LL::sortBy(less); }
void LLsafe::shuffle() { Guard g(*this); LL::shuffle(); }
void LLsafe::appendAll(LL* other) {
    if (!other) return;
    std::vector<void*> elements = elementsOf(other);
    Guard g(*this);
    for (void* e : elements) LL::append(e);
}

// ListIterator
ListIterator::ListIterator(LL* l) : list(l) { reset(); }

void ListIterator::reset() {
    list->checkHeld();
    lastReturned = nullptr;
    beforeLast = nullptr;
    beforeCursor = list->sentinelNode();
    cursor = beforeCursor->next;
    current = cursor->element;
}

void* ListIterator::next() {
    list->checkHeld();
    if (!current) return nullptr;
    void* e = current;
    beforeLast = beforeCursor;
    lastReturned = cursor;
    beforeCursor = cursor;
    cursor = cursor->next;
    current = cursor->element;
    return e;
}

void ListIterator::skip(int n) {
    for (int i = 0; i < n && hasMore(); ++i) next();
}

void ListIterator::removeCurrent() {
    if (!lastReturned) return;
    list->checkHeld();
    list->LL::removeAfter(beforeLast);
    // The node before the cursor is gone only when it was the one removed (an
    // insertBefore can have put another node between them).
    if (beforeCursor == lastReturned) beforeCursor = beforeLast;
    lastReturned = nullptr;
}

void ListIterator::insertBefore(void* element) {
    if (!element || !lastReturned) return;
    lastReturned = list->insertAfter(beforeLast, element);
}

void ListIterator::insertAfter(void* element) {
    if (!element || !lastReturned) return;
    LLNode* added = list->insertAfter(lastReturned, element);
    // The walk in progress does not visit it.
    if (beforeCursor == lastReturned) beforeCursor = added;
}

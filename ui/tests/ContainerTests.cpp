/*
 * Tests the bit array, the linked list, its iterator and the 16-byte ID, each run printing a
 * heading and returning false at the first mismatch. The list test moves items between the list
 * and an array indexed by their value, so that the two together must account for every number
 * after each round of removals. The iterator test replays a table of edits on one list, each step
 * building on the result of the last, and compares the list's joined text with the expected one.
 */
#include "ui/tests/ContainerTests.h"

#include <cstring>
#include <string>
#include <vector>

#include "common/bits/BoolArray.h"
#include "common/digest/UniqueID.h"
#include "common/output/UIGateway.h"
#include "zqmin/file/zq_file.h"
#include "zqmin/memory/zq_memory.h"
#include "zqmin/threads/linux/zq_threads.h"

namespace {

// The list's texts run together.
std::string joined(LL& list) {
    std::string out;
    // A null cursor starts the walk at the first element; nextElement then moves it on and returns
    // null at the end.
    LLNode* cursor = nullptr;
    while (void* e = LL::nextElement(&list, cursor)) out += static_cast<const char*>(e);
    return out;
}

// Null sorts behind every text and two nulls count as equal, which keeps the order strict for the
// sort.
bool firstCharLess(void* a, void* b) {
    if (!a) return false;
    if (!b) return true;
    return static_cast<const char*>(a)[0] < static_cast<const char*>(b)[0];
}

bool floatLess(void* a, void* b) {
    if (!a) return false;
    if (!b) return true;
    return *static_cast<float*>(a) < *static_cast<float*>(b);
}

}  // namespace

bool TestBoolArray::run() {
    g_uiGateway->printLine(" BoolArray test:");
    BoolArray bits(10);
    bits.set(0, true);
    bits.set(5, true);
    if (!bits.get(0)) {
        g_uiGateway->printLine("Test 1 failed");
        return false;
    }
    if (!bits.get(5) || bits.get(2) || bits.get(9)) return false;
    bits.set(5, false);
    if (bits.get(5)) return false;

    zq_ram_file_class memory(nullptr, 0, 64);
    bits.write(&memory);
    // Writing left the position behind the data, so it must go back to the start before reading.
    memory.seek(0);
    BoolArray copy;
    copy.read(&memory);
    // The memory file grows a buffer it does not own.
    zq_free(memory.buffer());
    // The copy was built without a size, so the 10 can only have come from the stream.
    if (copy.getCount() != 10) return false;
    copy.set(9, true);
    if (!copy.get(0)) {
        g_uiGateway->printLine("Test 2 failed");
        return false;
    }
    // Bit 5 was set and cleared again before writing, so it must read back as false; bit 9 was set
    // only in the copy.
    return copy.get(9) && !copy.get(2) && !copy.get(1) && !copy.get(5);
}

LLTest::LLTest() {
    // A null slot means that the item of that number is still in the list; check and removeWith
    // rely on this.
    for (Item*& slot : removed) slot = nullptr;
}

LLTest::~LLTest() {
    LLNode* cursor = nullptr;
    while (void* e = LL::nextElement(&items, cursor)) delete static_cast<Item*>(e);
    // Comes after the walk, whose cursor still needs the nodes. An item is either in the list or
    // in removed, so none is deleted twice.
    items.clear();
    for (Item*& slot : removed) {
        delete slot;
        slot = nullptr;
    }
}

void LLTest::removeWith(int v) {
    // The walk holds the node before the candidate, because removeAfter needs the predecessor.
    // After a removal it stays where it is, since its next is already the following item.
    LLNode* before = items.sentinelNode();
    while (before->next->element) {
        Item* item = static_cast<Item*>(before->next->element);
        if (item->value == v && !removed[v]) {
            items.removeAfter(before);
            removed[v] = item;
            // A new target lets one walk remove several items. After item 1 is removed, a draw of
            // 30 takes out item 30 further on, while a draw of 0 matches nothing more because the
            // walk has passed it.
            v = zq_random(kItems);
        } else {
            before = before->next;
        }
    }
}

// The list must hold exactly the numbers not removed, in ascending order. With only 1 and 49
// removed, the walk has to give 0, 2, 3 and so on up to 48, and then null.
bool LLTest::check() {
    LLNode* cursor = nullptr;
    for (int i = 0; i < kItems; ++i) {
        if (removed[i]) {
            if (removed[i]->value != i) return false;
            continue;
        }
        Item* next = static_cast<Item*>(LL::nextElement(&items, cursor));
        if (!next || next->value != i) return false;
    }
    return LL::nextElement(&items, cursor) == nullptr;
}

bool LLTest::sortTexts() {
    static const char* const texts[] = {"a", "a", "a", "b", "b", "b", "b", "c", "d",
                                        "e", "e", "e", "e", "e", "e", "f", "g"};
    LL list;
    for (const char* text : texts) list.append(const_cast<char*>(text));
    g_uiGateway->printLine("%s", joined(list).c_str());
    list.shuffle();
    g_uiGateway->printLine("%s", joined(list).c_str());
    list.shuffle();
    g_uiGateway->printLine("%s", joined(list).c_str());
    list.sortBy(firstCharLess);
    if (list.count() != 17) return false;
    std::string sorted = joined(list);
    // Each text is one character, so neighbours in the string are neighbours in the list. Equal
    // ones are allowed, as the texts repeat.
    for (size_t i = 1; i < sorted.size(); ++i)
        if (sorted[i] < sorted[i - 1]) return false;
    g_uiGateway->printLine("%s", sorted.c_str());
    return true;
}

bool LLTest::sortNumbers() {
    for (int round = 0; round < 5000; ++round) {
        float numbers[6];
        LL source;
        for (float& n : numbers) {
            // The coin flip makes many of the values zero, so the sort meets plenty of equal keys.
            n = zq_random(2) ? static_cast<float>(zq_random(20)) : 0.0f;
            source.append(&n);
        }
        LL all;
        all.appendAll(&source);
        all.sortBy(floatLess);
        if (all.count() != 6) return false;
    }
    return true;
}

bool LLTest::run() {
    g_uiGateway->printLine(" LL test:");
    for (int i = 0; i < kItems; ++i) items.append(new Item{i});
    if (!check()) return false;
    // 49 is the last item and 1 the second, so removal is tried at the tail and near the head
    // before the random rounds.
    const int firstRemovals[] = {49, 1};
    for (int v : firstRemovals) {
        removeWith(v);
        if (!check()) return false;
    }
    for (int i = 0; i < 25; ++i) {
        removeWith(zq_random(kItems));
        if (!check()) return false;
    }
    return sortTexts() && sortNumbers();
}

namespace {

// One pass over the list: at each listed position (counting returned elements
// from 0) the step acts through the iterator.
enum class Act { Remove, InsertAfter, InsertBefore };

void pass(ListIterator& it, Act act, std::vector<int> at, const char* text = nullptr) {
    // The same iterator serves all steps, so it has to start afresh on the changed list.
    it.reset();
    int index = 0;
    while (it.hasMore()) {
        it.next();
        for (int i : at) {
            if (i != index) continue;
            if (act == Act::Remove)
                it.removeCurrent();
            else if (act == Act::InsertAfter)
                it.insertAfter(const_cast<char*>(text));
            else
                it.insertBefore(const_cast<char*>(text));
        }
        // Removed elements keep their place in the count: positions 2, 3 and 4 of "ab712cef2g" are
        // 7, 1 and 2, all taken out in one pass.
        ++index;
    }
}

bool listIs(LL& list, const char* expected) {
    if (joined(list) == expected) return true;
    g_uiGateway->print("Failed at: %s (", expected);
    LLNode* cursor = nullptr;
    while (void* e = LL::nextElement(&list, cursor)) g_uiGateway->print("%s", static_cast<const char*>(e));
    g_uiGateway->print(")\n");
    return false;
}

}  // namespace

bool IterTest::run() {
    g_uiGateway->printLine(" ListIterator test:");
    static const char* const letters[] = {"a", "b", "c", "d", "e", "f", "g"};
    LL list;
    for (const char* letter : letters) list.append(const_cast<char*>(letter));
    ListIterator it(&list);
    struct Step {
        Act act;
        std::vector<int> at;
        const char* text;
        const char* expected;
    };
    // The expected texts also fix that an element inserted behind the current one is not returned
    // in the same pass. In "ab71cefg", position 3 is 1 and position 6 is f only if the new 2 is
    // not counted, which gives "ab712cef2g".
    const Step steps[] = {
        {Act::Remove, {0}, nullptr, "bcdefg"},
        {Act::Remove, {2}, nullptr, "bcefg"},
        {Act::Remove, {4}, nullptr, "bcef"},
        {Act::InsertAfter, {3}, "g", "bcefg"},
        {Act::InsertAfter, {0}, "7", "b7cefg"},
        {Act::InsertBefore, {0}, "a", "ab7cefg"},
        {Act::InsertBefore, {3}, "1", "ab71cefg"},
        {Act::InsertAfter, {3, 6}, "2", "ab712cef2g"},
        {Act::Remove, {2, 3, 4}, nullptr, "abcef2g"},
    };
    if (!listIs(list, "abcdefg")) return false;
    for (const Step& step : steps) {
        pass(it, step.act, step.at, step.text);
        if (!listIs(list, step.expected)) return false;
    }
    return true;
}

bool UniqueIDTest::run() {
    g_uiGateway->printLine(" UniqueID test:");
    struct Case {
        unsigned char fill;
        int even, odd;  // the bit expected at even and at odd positions
    };
    // 0xAA is 10101010 in binary, and a 1 is expected at even positions, so position 0 is the
    // highest bit of the first byte.
    const Case cases[] = {{0x00, 0, 0}, {0xFF, 1, 1}, {0xAA, 1, 0}, {0x55, 0, 1}};
    for (const Case& c : cases) {
        unsigned char raw[16];
        memset(raw, c.fill, sizeof raw);
        UniqueID id;
        id.set(raw);
        for (int bit = 0; bit < 128; ++bit)
            if (id.testBit(bit) != (bit % 2 == 0 ? c.even : c.odd)) return false;
    }
    return true;
}

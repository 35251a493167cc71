/*
 * Implements a file in memory, over a buffer that is either fixed or grows in steps. The code
 * keeps position <= data_size <= capacity: a write or seek that passes data_size raises it, after
 * grow_to has made room. Growing and fitting may move the buffer, so a pointer taken earlier must
 * be fetched again.
 */
#include <climits>
#include <cstring>

#include "zqmin/file/zq_file.h"
#include "zqmin/memory/zq_memory.h"

zq_ram_file_class::zq_ram_file_class(void* buffer, int size, int grow_step) {
    reset(buffer, size, grow_step);
}

void zq_ram_file_class::reset(void* buffer, int size, int grow_step) {
    buf = static_cast<char*>(buffer);
    capacity = size < 0 ? 0 : size;
    position = 0;
    grow = grow_step < 0 ? 0 : grow_step;
    // A buffer handed in counts as full of data, so it can be read at once.
    data_size = capacity;
}

zq_ram_file_class* zq_ram_file_class::clone() {
    // The clone works on the same buffer, not on a copy of the bytes.
    zq_ram_file_class* copy = new zq_ram_file_class(buf, capacity, grow);
    copy->position = position;
    return copy;
}

// Grows the capacity by whole steps until it reaches needed. The new bytes are
// zeroed so that a gap left by a seek never exposes stale heap contents. False
// when the file does not grow or needed is beyond what an int capacity holds.
bool zq_ram_file_class::grow_to(int64_t needed) {
    if (needed <= capacity) return true;
    if (grow == 0) return false;
    // Rounds up to whole steps: from capacity 0 with a step of 512, needing 600 gives 2 steps and
    // a capacity of 1024.
    int64_t steps = (needed - capacity + grow - 1) / grow;
    int64_t new_capacity = capacity + steps * grow;
    if (new_capacity > INT_MAX) return false;
    buf = static_cast<char*>(zq_realloc(buf, static_cast<size_t>(new_capacity)));
    memset(buf + capacity, 0, static_cast<size_t>(new_capacity - capacity));
    capacity = static_cast<int>(new_capacity);
    return true;
}

void zq_ram_file_class::fit() {
    if (grow == 0 || data_size >= capacity || !buf) return;
    // An empty file keeps one byte allocated, since a realloc to size zero may free the block.
    int kept = data_size > 0 ? data_size : 1;
    buf = static_cast<char*>(zq_realloc(buf, static_cast<size_t>(kept)));
    capacity = data_size;
    if (position > capacity) position = capacity;
}

int zq_ram_file_class::read(void* buffer, int count) {
    int available = data_size - position;
    if (count > available) count = available;
    if (count <= 0) return 0;
    memcpy(buffer, buf + position, count);
    position += count;
    return count;
}

int zq_ram_file_class::write(const void* buffer, int count) {
    if (count <= 0) return 0;
    if (count > capacity - position && !grow_to(static_cast<int64_t>(position) + count))
        count = capacity - position;
    if (count <= 0) return 0;
    memcpy(buf + position, buffer, count);
    position += count;
    if (data_size < position) data_size = position;
    return count;
}

int64_t zq_ram_file_class::seek(int64_t target) {
    if (target < 0) target = 0;
    if (target > capacity && !grow_to(target)) target = capacity;
    position = static_cast<int>(target);
    // Seeking past the end lengthens the file, even when nothing is written there.
    if (data_size < position) data_size = position;
    return position;
}

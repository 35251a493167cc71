#pragma once
#include <cstddef>

// Heap blocks owned by the library. An exhausted heap is reported as
// "out of memory" through the error handler (which throws by default).
void* zq_malloc(size_t size);
void* zq_realloc(void* block, size_t size);
void zq_free(void* block);
// Gives the heap's free pages back to the system (where the platform's
// allocator can): after a burst of large blocks has been freed, the process
// shrinks again instead of keeping its peak for ever.
void zq_release_free_memory();

// Byte comparisons as signed 8-bit values; -1, 0 or 1. Null pointers are
// reported through the error handler.
int zqmemcmp(const void* a, const void* b, size_t count);
int zqmemicmp(const void* a, const void* b, size_t count);

int zq_upper_case_char(int c);

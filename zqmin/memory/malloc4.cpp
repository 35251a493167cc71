#include "zqmin/memory/zq_memory.h"

#include <cstdlib>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "zqmin/error/zq_error.h"

// Reports carry a fixed location text and line, which diagnostics match on.
static const char* const k_source = "../../zqmin/memory/malloc4.cpp";

void* zq_malloc(size_t size) {
    // malloc(0) may legitimately return null; ask for one byte so that a null
    // result always means an exhausted heap.
    void* block = malloc(size == 0 ? 1 : size);
    if (!block) zq_error_at(k_source, 16)("out of memory");
    return block;
}

void* zq_realloc(void* block, size_t size) {
    if (!block) return zq_malloc(size);
    void* moved = realloc(block, size);
    if (!moved && size != 0) zq_error_at(k_source, 28)("out of memory");
    return moved;
}

void zq_free(void* block) {
    free(block);
}

void zq_release_free_memory() {
#if defined(__GLIBC__)
    malloc_trim(0);
#endif
}

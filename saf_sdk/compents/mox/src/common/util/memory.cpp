/* The allocation layer: the installed Pool, or the system allocator. */
#include "mox/common/util/memory.h"

#include <algorithm>
#include <cstdlib>

// The pool that every p-prefixed call goes through; while it is null, each call goes to the C
// allocator instead. Pool_setGlobal is the only function here that changes it.
Pool *global_pool = nullptr;

void *palloc(uint32_t size) { return global_pool ? global_pool->vt->alloc(global_pool, size) : malloc(size); }

void pfree(void *block) {
  if (global_pool)
    global_pool->vt->free(global_pool, block);
  else
    free(block);
}

void *prealloc(void *block, uint32_t size) {
  return global_pool ? global_pool->vt->realloc(global_pool, block, size) : realloc(block, size);
}

void *pcalloc(uint32_t n, uint32_t m) {
  return global_pool ? global_pool->vt->calloc(global_pool, n, m) : calloc(n, m);
}

// palign and pfreea also act on global_pool. A block from palign is released through pfreea,
// because the pool has separate alignAlloc and alignFree entries.
void *palign(uint32_t size, uint32_t alignment) { return Pool_alignMem(global_pool, size, alignment); }

void pfreea(void *block) { Pool_alignFree(global_pool, block); }

// Gives back the pool that was installed before, so the caller can put it back later.
Pool *Pool_setGlobal(Pool *pool) {
  Pool *previous = global_pool;
  global_pool = pool;
  return previous;
}

void *Pool_alignMem(Pool *pool, uint32_t size, uint32_t alignment) {
  if (pool) return pool->vt->alignAlloc(pool, size, alignment);
  void *block = nullptr;
  // posix_memalign needs a power-of-two alignment that is a multiple of sizeof(void *). Any
  // nonzero result becomes null.
  if (posix_memalign(&block, alignment, size) != 0) return nullptr;
  return block;
}

void Pool_alignFree(Pool *pool, void *block) {
  if (pool)
    pool->vt->alignFree(pool, block);
  else
    free(block);
}

int Mem_mulSize(uint64_t n, uint64_t size, uint32_t *out) {
  uint64_t product;
  // Gives 0 and leaves *out untouched when n * size overflows 64 bits or exceeds UINT32_MAX; for
  // example, 70000 * 70000 = 4.9e9 gives 0.
  if (__builtin_mul_overflow(n, size, &product) || product > UINT32_MAX) return 0;
  *out = static_cast<uint32_t>(product);
  return 1;
}

int Mem_growArray(uint8_t **items, uint32_t *capacity, uint64_t needed, uint32_t item_size) {
  if (needed <= *capacity) return 1;
  if (needed > UINT32_MAX) return 0;
  // The doubling rule: capacity 10 and needed 11 give 20; capacity 0 and needed 3 give 3.
  uint64_t grown = std::min<uint64_t>(std::max<uint64_t>(needed, 2ull * *capacity), UINT32_MAX);
  uint32_t bytes;
  if (!Mem_mulSize(grown, item_size, &bytes)) {
    grown = needed; /* doubling would not fit: take just what is asked */
    if (!Mem_mulSize(grown, item_size, &bytes)) return 0;
  }
  auto *moved = static_cast<uint8_t *>(prealloc(*items, bytes));
  // When prealloc gives null, *items and *capacity are left as they were.
  if (moved == nullptr) return 0;
  *items = moved;
  *capacity = static_cast<uint32_t>(grown);
  return 1;
}

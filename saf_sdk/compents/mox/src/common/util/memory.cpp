/* The allocation layer: the installed Pool, or the system allocator. */
#include "mox/common/util/memory.h"

#include <cstdlib>

Pool *global_pool = nullptr;

void *palloc(uint32_t size) {
  return global_pool ? global_pool->vt->alloc(global_pool, size) : malloc(size);
}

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

void *palign(uint32_t size, uint32_t alignment) { return Pool_alignMem(global_pool, size, alignment); }

void pfreea(void *block) { Pool_alignFree(global_pool, block); }

Pool *Pool_setGlobal(Pool *pool) {
  Pool *previous = global_pool;
  global_pool = pool;
  return previous;
}

void *Pool_alignMem(Pool *pool, uint32_t size, uint32_t alignment) {
  if (pool) return pool->vt->alignAlloc(pool, size, alignment);
  void *block = nullptr;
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
  if (__builtin_mul_overflow(n, size, &product) || product > UINT32_MAX) return 0;
  *out = static_cast<uint32_t>(product);
  return 1;
}

/* The allocation layer every container and String allocates through. Without
 * an installed Pool the system allocator serves each request. */
#ifndef MOX_COMMON_UTIL_MEMORY_H
#define MOX_COMMON_UTIL_MEMORY_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct Pool Pool;

/* Operations of a Pool, each receiving the pool first. */
typedef struct PoolVt {
  void *(*alloc)(Pool *self, uint32_t size);
  void (*free)(Pool *self, void *block);
  void *(*realloc)(Pool *self, void *block, uint32_t size);
  void *(*calloc)(Pool *self, uint32_t n, uint32_t m);
  void *(*alignAlloc)(Pool *self, uint32_t size, uint32_t alignment);
  void (*alignFree)(Pool *self, void *block);
} PoolVt;

struct Pool {
  const PoolVt *vt;
};

extern Pool *global_pool;

void *palloc(uint32_t size);
void pfree(void *block);
void *prealloc(void *block, uint32_t size);
void *pcalloc(uint32_t n, uint32_t m);
void *palign(uint32_t size, uint32_t alignment);
void pfreea(void *block);

/* Installs `pool` as the global pool; returns the previous one. */
Pool *Pool_setGlobal(Pool *pool);
void *Pool_alignMem(Pool *pool, uint32_t size, uint32_t alignment);
void Pool_alignFree(Pool *pool, void *block);

/* Byte count of n items of `size` bytes for the 32-bit allocation calls:
 * stores n * size in *out and returns 1, or returns 0 when it does not fit. */
int Mem_mulSize(uint64_t n, uint64_t size, uint32_t *out);

/* Growth of an array of `item_size`-byte items (Vec, Heap) to hold `needed`
 * items: when needed exceeds *capacity, the new capacity is the larger of
 * needed and twice *capacity, the items are moved and *items and *capacity
 * updated. 1 on success; 0 with nothing changed when memory runs out or the
 * size does not fit the allocation calls. */
int Mem_growArray(uint8_t **items, uint32_t *capacity, uint64_t needed, uint32_t item_size);

#ifdef __cplusplus
}
#endif

#endif

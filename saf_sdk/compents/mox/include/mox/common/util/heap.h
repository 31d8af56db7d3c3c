/* Heap: a binary min-heap of fixed-size items ordered by a comparator. */
#ifndef MOX_COMMON_UTIL_HEAP_H
#define MOX_COMMON_UTIL_HEAP_H

#include <stdbool.h>
#include <stdint.h>

#include "mox/common/util/algo.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The items are packed in one array, `size` of them in use out of `capacity`, each of item_size
   bytes, with the least item under the comparator at the root. */
typedef struct Heap {
  uint32_t item_size;
  uint8_t *items;
  uint32_t size;
  uint32_t capacity;
  /* An item that compares less than another sits nearer the root, so top and pop yield the least
     item. */
  const Comparator *comparator;
  uint8_t *swap; /* one item */
} Heap;

Heap *Heap_new(uint32_t item_size, const Comparator *comparator);
bool Heap_push(Heap *h, const void *item);
bool Heap_pop(Heap *h, void *out);
bool Heap_top(const Heap *h, void *out);
bool Heap_build(Heap *h, const void *items, uint32_t n);
bool Heap_reserve(Heap *h, uint32_t n);
void Heap_clear(Heap *h);
uint32_t Heap_size(const Heap *h);
bool Heap_empty(const Heap *h);
void Heap_free(Heap *h);

#ifdef __cplusplus
}
#endif

#endif

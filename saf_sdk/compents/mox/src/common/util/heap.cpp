/* Heap: binary min-heap by a comparator, items stored by value. */
#include "mox/common/util/heap.h"

#include <cstring>

#include "mox/common/util/memory.h"

namespace {

// The product is taken in 64 bits so i * item_size cannot wrap.
uint8_t *at(const Heap *h, uint32_t i) { return h->items + static_cast<uint64_t>(i) * h->item_size; }

// Negative means item a belongs above item b.
int compare(const Heap *h, uint32_t a, uint32_t b) {
  return h->comparator->vt->compare(h->comparator, at(h, a), at(h, b));
}

// Goes through the preallocated swap buffer, so swapping never allocates.
void swapItems(Heap *h, uint32_t a, uint32_t b) {
  memcpy(h->swap, at(h, a), h->item_size);
  memcpy(at(h, a), at(h, b), h->item_size);
  memcpy(at(h, b), h->swap, h->item_size);
}

// Example: i = 5 has parent 2. An item equal to its parent stops, so ties are not moved up.
void siftUp(Heap *h, uint32_t i) {
  while (i > 0) {
    uint32_t parent = (i - 1) / 2;
    if (compare(h, i, parent) >= 0) return;
    swapItems(h, i, parent);
    i = parent;
  }
}

/* An equal child is swapped up: the walk stops only below a greater child. */
void siftDown(Heap *h, uint32_t i) {
  // 2i + 1 is computed in 64 bits so a large index cannot wrap.
  for (;;) {
    uint64_t left = 2ull * i + 1;
    if (left >= h->size) return;
    uint32_t child = static_cast<uint32_t>(left);
    // The right child is taken only when it is strictly smaller; ties go to the left child.
    if (left + 1 < h->size && compare(h, child + 1, child) < 0) child++;
    if (compare(h, i, child) < 0) return;
    swapItems(h, i, child);
    i = child;
  }
}

bool ensure(Heap *h, uint64_t n) { return Mem_growArray(&h->items, &h->capacity, n, h->item_size); }

}  // namespace

// The heap starts with room for 8 items, checked against 32-bit overflow.
Heap *Heap_new(uint32_t item_size, const Comparator *comparator) {
  if (item_size == 0 || comparator == nullptr) return nullptr;
  uint32_t bytes;
  if (!Mem_mulSize(8, item_size, &bytes)) return nullptr;
  auto *h = static_cast<Heap *>(pcalloc(1, sizeof(Heap)));
  if (h == nullptr) return nullptr;
  h->items = static_cast<uint8_t *>(palloc(bytes));
  h->swap = static_cast<uint8_t *>(palloc(item_size));
  if (h->items == nullptr || h->swap == nullptr) {
    pfree(h->items);
    pfree(h->swap);
    pfree(h);
    return nullptr;
  }
  h->item_size = item_size;
  h->capacity = 8;
  h->comparator = comparator;
  return h;
}

// Growing first means a failed allocation leaves the heap unchanged.
bool Heap_push(Heap *h, const void *item) {
  if (!ensure(h, static_cast<uint64_t>(h->size) + 1)) return false;
  memcpy(at(h, h->size), item, h->item_size);
  h->size++;
  siftUp(h, h->size - 1);
  return true;
}

// The last item replaces the root and sinks; popping the only item needs no sift.
bool Heap_pop(Heap *h, void *out) {
  if (h->size == 0) return false;
  if (out) memcpy(out, at(h, 0), h->item_size);
  h->size--;
  if (h->size > 0) {
    memcpy(at(h, 0), at(h, h->size), h->item_size);
    siftDown(h, 0);
  }
  return true;
}

bool Heap_top(const Heap *h, void *out) {
  if (h->size == 0) return false;
  memcpy(out, at(h, 0), h->item_size);
  return true;
}

// memmove tolerates items that overlap the heap's own storage. Sifting up each index in turn makes
// a valid heap.
bool Heap_build(Heap *h, const void *items, uint32_t n) {
  if (!ensure(h, n)) return false;
  if (n) memmove(h->items, items, static_cast<uint64_t>(n) * h->item_size);
  h->size = n;
  for (uint32_t i = 1; i < n; i++) siftUp(h, i);
  return true;
}

bool Heap_reserve(Heap *h, uint32_t n) { return ensure(h, n); }

// The capacity and buffers are kept for reuse.
void Heap_clear(Heap *h) { h->size = 0; }

uint32_t Heap_size(const Heap *h) { return h->size; }

bool Heap_empty(const Heap *h) { return h->size == 0; }

void Heap_free(Heap *h) {
  if (h == nullptr) return;
  pfree(h->items);
  pfree(h->swap);
  pfree(h);
}

/* Vec: growable array of fixed-size items. */
#include "mox/common/util/vec.h"

#include <cstring>

#include "mox/common/util/memory.h"

namespace {

// Computes the offset in 64 bits so index * item_size cannot wrap in 32 bits; it does no bounds
// check, so callers check the index first.
uint8_t *at(const Vec *v, uint32_t index) { return v->items + static_cast<uint64_t>(index) * v->item_size; }

// Makes room for at least n items through Mem_growArray, which receives &v->items and may replace
// the buffer, so pointers taken from at() before a successful call can become stale.
bool ensure(Vec *v, uint64_t n) { return Mem_growArray(&v->items, &v->capacity, n, v->item_size); }

}  // namespace

Vec *Vec_new2(uint32_t item_size, uint32_t capacity) {
  // Zero sizes are refused; Mem_mulSize then rejects a capacity * item_size that would not fit in
  // 32 bits.
  if (item_size == 0 || capacity == 0) return nullptr;
  uint32_t bytes;
  if (!Mem_mulSize(capacity, item_size, &bytes)) return nullptr;
  auto *v = static_cast<Vec *>(palloc(sizeof(Vec)));
  if (v == nullptr) return nullptr;
  v->items = static_cast<uint8_t *>(palloc(bytes));
  // If the item buffer cannot be allocated, the header is freed too, so a failed constructor
  // returns null and keeps nothing.
  if (v->items == nullptr) {
    pfree(v);
    return nullptr;
  }
  v->size = 0;
  v->capacity = capacity;
  v->item_size = item_size;
  return v;
}

Vec *Vec_new(uint32_t item_size) { return Vec_new2(item_size, 8); }

void Vec_free(Vec *v) {
  if (v == nullptr) return;
  pfree(v->items);
  pfree(v);
}

bool Vec_push(Vec *v, const void *item) {
  // An append is an insertion at index size; Vec_preIns grows the buffer and hands back an
  // uninitialised slot.
  void *slot = Vec_preIns(v, v->size, 1);
  if (slot == nullptr) return false;
  memcpy(slot, item, v->item_size);
  return true;
}

bool Vec_pop(Vec *v, void *out) {
  if (v->size == 0) return false;
  v->size--;
  // out may be null, which just drops the last item.
  if (out) memcpy(out, at(v, v->size), v->item_size);
  return true;
}

bool Vec_reserve(Vec *v, uint32_t n) { return ensure(v, n); }

void *Vec_preIns(Vec *v, uint32_t index, uint32_t n) {
  // index == size is allowed and appends; for example size 5, index 2, n 3 moves items 2..4 to
  // 5..7, sets size 8 and returns the gap at item 2, left uninitialised.
  if (index > v->size) return nullptr;
  // The sum is taken in 64 bits, so size + n is passed to ensure whole rather than wrapping past
  // UINT32_MAX.
  if (!ensure(v, static_cast<uint64_t>(v->size) + n)) return nullptr;
  memmove(at(v, index + n), at(v, index), static_cast<uint64_t>(v->size - index) * v->item_size);
  v->size += n;
  return at(v, index);
}

bool Vec_addn(Vec *v, uint32_t index, uint32_t n, const void *item) {
  auto *gap = static_cast<uint8_t *>(Vec_preIns(v, index, n));
  if (gap == nullptr) return false;
  for (uint32_t i = 0; i < n; i++) memcpy(gap + static_cast<uint64_t>(i) * v->item_size, item, v->item_size);
  return true;
}

bool Vec_add(Vec *v, uint32_t index, const void *first, const void *last) {
  auto *from = static_cast<const uint8_t *>(first);
  auto *to = static_cast<const uint8_t *>(last);
  if (to < from) return false;
  // The count is the byte distance divided by item_size, so a trailing partial item is ignored.
  uint64_t count = static_cast<uint64_t>(to - from) / v->item_size;
  if (count > UINT32_MAX) return false;
  /* The source may lie inside this Vec, which the insertion moves. */
  bool inside = from >= v->items && from < v->items + static_cast<uint64_t>(v->capacity) * v->item_size;
  if (inside) {
    // Vec_new2 refuses capacity 0, hence 1 for an empty range; the recursive call reads from the
    // copy, which lies outside v, so it recurses only once.
    Vec *copy = Vec_new2(v->item_size, count ? static_cast<uint32_t>(count) : 1);
    if (copy == nullptr) return false;
    memcpy(copy->items, from, count * v->item_size);
    bool ok = Vec_add(v, index, copy->items, copy->items + count * v->item_size);
    Vec_free(copy);
    return ok;
  }
  auto *gap = static_cast<uint8_t *>(Vec_preIns(v, index, static_cast<uint32_t>(count)));
  if (gap == nullptr) return false;
  if (count) memcpy(gap, from, count * v->item_size);
  return true;
}

bool Vec_remove(Vec *v, uint32_t index, uint32_t n) {
  // The 64-bit sum keeps a large index + n from wrapping and passing the check.
  if (static_cast<uint64_t>(index) + n > v->size) return false;
  memmove(at(v, index), at(v, index + n), static_cast<uint64_t>(v->size - index - n) * v->item_size);
  v->size -= n;
  return true;
}

bool Vec_filln(Vec *v, uint32_t n, const void *item) {
  // Overwrites from item 0 and sets size to n, so any old items at n and beyond are dropped.
  if (!ensure(v, n)) return false;
  for (uint32_t i = 0; i < n; i++) memcpy(at(v, i), item, v->item_size);
  v->size = n;
  return true;
}

bool Vec_fill(Vec *v, const void *first, const void *last) {
  uint32_t keep = v->size;
  v->size = 0;
  if (Vec_add(v, 0, first, last)) return true;
  // On failure the old size is restored; the insertion at index 0 of an empty range moves nothing,
  // so the old items are still in place.
  v->size = keep;
  return false;
}

bool Vec_resize(Vec *v, uint32_t n, const void *item) {
  if (n <= v->size) {
    v->size = n;
    return true;
  }
  return Vec_addn(v, v->size, n - v->size, item);
}

void Vec_clear(Vec *v) { v->size = 0; }

Vec *Vec_copy(const Vec *v) {
  // The copy keeps the source's capacity, not just its size.
  Vec *copy = Vec_new2(v->item_size, v->capacity);
  if (copy == nullptr) return nullptr;
  memcpy(copy->items, v->items, static_cast<uint64_t>(v->size) * v->item_size);
  copy->size = v->size;
  return copy;
}

void *Vec_pos(const Vec *v, uint32_t index) { return index < v->size ? at(v, index) : nullptr; }

void *Vec_back(const Vec *v) { return v->size ? at(v, v->size - 1) : nullptr; }

uint32_t Vec_size(const Vec *v) { return v->size; }

uint32_t Vec_cap(const Vec *v) { return v->capacity; }

bool Vec_empty(const Vec *v) { return v->size == 0; }

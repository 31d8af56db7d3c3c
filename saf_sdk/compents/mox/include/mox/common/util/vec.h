/* Vec: a growable array of fixed-size items, copied in and out by value.
 * Growth to n items above the capacity takes max(n, 2 * capacity); the
 * capacity never shrinks. A failed allocation leaves the Vec unchanged. */
#ifndef MOX_COMMON_UTIL_VEC_H
#define MOX_COMMON_UTIL_VEC_H

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct Vec {
  uint8_t *items;
  uint32_t size;
  uint32_t capacity;
  uint32_t item_size;
} Vec;

Vec *Vec_new(uint32_t item_size);
Vec *Vec_new2(uint32_t item_size, uint32_t capacity);
void Vec_free(Vec *v);
bool Vec_push(Vec *v, const void *item);
bool Vec_pop(Vec *v, void *out);
bool Vec_reserve(Vec *v, uint32_t n);
bool Vec_addn(Vec *v, uint32_t index, uint32_t n, const void *item);
/* Inserts the items from `first` up to `last` before `index`. */
bool Vec_add(Vec *v, uint32_t index, const void *first, const void *last);
/* Opens a gap of n items before `index`; its address, or null. */
void *Vec_preIns(Vec *v, uint32_t index, uint32_t n);
bool Vec_remove(Vec *v, uint32_t index, uint32_t n);
bool Vec_filln(Vec *v, uint32_t n, const void *item);
bool Vec_fill(Vec *v, const void *first, const void *last);
bool Vec_resize(Vec *v, uint32_t n, const void *item);
void Vec_clear(Vec *v);
Vec *Vec_copy(const Vec *v);
void *Vec_pos(const Vec *v, uint32_t index);
void *Vec_back(const Vec *v);
uint32_t Vec_size(const Vec *v);
uint32_t Vec_cap(const Vec *v);
bool Vec_empty(const Vec *v);

#ifdef __cplusplus
}
#endif

#endif

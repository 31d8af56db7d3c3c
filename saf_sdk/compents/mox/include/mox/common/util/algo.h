/* Hashers and comparators: one-operation objects whose first word points to
 * a table holding the operation, which receives the object first. */
#ifndef MOX_COMMON_UTIL_ALGO_H
#define MOX_COMMON_UTIL_ALGO_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct HasherVt {
  uint64_t (*hash)(const void *self, const void *key);
} HasherVt;
typedef struct Hasher {
  const HasherVt *vt;
} Hasher;

typedef struct ComparatorVt {
  int (*compare)(const void *self, const void *a, const void *b);
} ComparatorVt;
typedef struct Comparator {
  const ComparatorVt *vt;
} Comparator;

#define FNV64_OFFSET_BASIS UINT64_C(0xcbf29ce484222325)
#define FNV64_PRIME UINT64_C(0x100000001b3)

/* FNV-1a 64 over n bytes. */
uint64_t hash(const void *data, uint64_t n);

/* The same, inlined where the hash table computes it on every look-up. */
static inline uint64_t Fnv1a_hash(const void *data, uint64_t n) {
  const uint8_t *p = (const uint8_t *)data;
  uint64_t h = FNV64_OFFSET_BASIS;
  for (uint64_t i = 0; i < n; i++) {
    h ^= p[i];
    h *= FNV64_PRIME;
  }
  return h;
}

typedef struct SimpleHasher {
  const HasherVt *vt;
  uint32_t key_length;
} SimpleHasher;
/* FNV-1a 64 of the first `key_length` bytes of the key. */
SimpleHasher SimpleHasher_make(uint32_t key_length);

typedef struct SimpleComparator {
  const ComparatorVt *vt;
  uint32_t length;
} SimpleComparator;
/* memcmp over `length` bytes. */
SimpleComparator SimpleComparator_make(uint32_t length);

/* Shared typed comparators (see the implementations compare8i ... compareString). */
const Comparator *i8comp(void);
const Comparator *u8comp(void);
const Comparator *i16comp(void);
const Comparator *u16comp(void);
const Comparator *i32comp(void);
const Comparator *u32comp(void);
const Comparator *f32comp(void);
const Comparator *i64comp(void);
const Comparator *u64comp(void);
const Comparator *f64comp(void);
const Comparator *scomp(void);      /* items are terminated texts: strcmp */
const Comparator *pcomp(void);      /* first 32-bit words, difference with wrap-around */
const Comparator *stringcomp(void); /* String values: strcmp of their texts */

static inline uint64_t Hasher_hash(const Hasher *h, const void *key) { return h->vt->hash(h, key); }
static inline int Comparator_compare(const Comparator *c, const void *a, const void *b) {
  return c->vt->compare(c, a, b);
}

#ifdef __cplusplus
}
#endif

#endif

/* Recognising the library's own comparators, so that a container can compare
 * their keys inline instead of calling through the comparator's table. */
#ifndef MOX_SRC_COMMON_UTIL_ALGO_BUILTIN_H
#define MOX_SRC_COMMON_UTIL_ALGO_BUILTIN_H

#include <cstring>

#include "mox/common/util/algo.h"

/* A key of type T read from bytes of any alignment, as the typed
 * comparators read theirs. */
template <typename T>
T Comparator_load(const void *p) {
  T v;
  memcpy(&v, p, sizeof v);
  return v;
}

/* The operation behind a comparator; kOther for any comparator whose table
 * is not one of the shared tables below. The first kinds are in the order of
 * those tables. */
enum class BuiltinCompare {
  kI8,
  kU8,
  kI16,
  kU16,
  kI32,
  kU32,
  kF32,
  kI64,
  kU64,
  kF64,
  kWrap32, /* pcomp: 32-bit difference with wrap-around */
  kOther,
};

/* The shared comparators' tables: one per kind above, then the text and the
 * String comparators' (which gain nothing inline). */
constexpr int kComparatorVtCount = static_cast<int>(BuiltinCompare::kOther) + 2;
extern const ComparatorVt mox_comparator_vts[kComparatorVtCount];

/* Judged by the comparator's table, so any object pointing at a shared
 * table (whose functions ignore the object's fields) is recognised; the
 * addresses are compared as numbers, a foreign table is simply not found. */
inline BuiltinCompare Comparator_builtin(const Comparator *comparator) {
  if (comparator == nullptr) return BuiltinCompare::kOther;
  auto at = reinterpret_cast<uintptr_t>(comparator->vt);
  auto first = reinterpret_cast<uintptr_t>(&mox_comparator_vts[0]);
  uintptr_t index = (at - first) / sizeof(ComparatorVt); /* huge when below */
  if (at < first || (at - first) % sizeof(ComparatorVt) != 0 || index >= static_cast<uintptr_t>(BuiltinCompare::kOther))
    return BuiltinCompare::kOther;
  return static_cast<BuiltinCompare>(index);
}

#endif

/* FNV-1a hashing and the shared comparators. */
#include "mox/common/util/algo.h"

#include <cstring>

#include "common/util/algo_builtin.h"
#include "mox/common/util/str_impl.h"

// FNV-1a over the n bytes at data.
uint64_t hash(const void *data, uint64_t n) { return Fnv1a_hash(data, n); }

namespace {

// self is read as the SimpleHasher holding this table, so exactly key_length bytes of key are
// hashed.
uint64_t simpleHash(const void *self, const void *key) {
  return Fnv1a_hash(key, static_cast<const SimpleHasher *>(self)->key_length);
}

// Byte-wise memcmp over the comparator's length bytes, so multi-byte numbers order by their stored
// bytes rather than by value.
int simpleCompare(const void *self, const void *a, const void *b) {
  return memcmp(a, b, static_cast<const SimpleComparator *>(self)->length);
}

const HasherVt kSimpleHasherVt = {simpleHash};
const ComparatorVt kSimpleComparatorVt = {simpleCompare};

// For 8- and 16-bit keys the difference always fits an int. For example, int8 -128 against 127
// gives -255, and uint16 0 against 65535 gives -65535.
template <typename T>
int difference(const void *, const void *a, const void *b) {
  return static_cast<int>(Comparator_load<T>(a)) - static_cast<int>(Comparator_load<T>(b));
}

// 32- and 64-bit keys use comparisons instead, since their difference could exceed the range of
// int.
template <typename T>
int threeWay(const void *, const void *a, const void *b) {
  T x = Comparator_load<T>(a), y = Comparator_load<T>(b);
  return x < y ? -1 : (x == y ? 0 : 1);
}

/* 0 when equal, -1 when below, else 1 (NaN included). */
template <typename T>
int floating(const void *, const void *a, const void *b) {
  // With a NaN on either side both tests are false, so the result is 1 whichever argument holds
  // it.
  T x = Comparator_load<T>(a), y = Comparator_load<T>(b);
  if (x == y) return 0;
  return x < y ? -1 : 1;
}

}  // namespace

extern "C" {
int compare8i(const void *self, const void *a, const void *b) { return difference<int8_t>(self, a, b); }
int compare8u(const void *self, const void *a, const void *b) { return difference<uint8_t>(self, a, b); }
int compare16i(const void *self, const void *a, const void *b) { return difference<int16_t>(self, a, b); }
int compare16u(const void *self, const void *a, const void *b) { return difference<uint16_t>(self, a, b); }
int compare32i(const void *self, const void *a, const void *b) { return threeWay<int32_t>(self, a, b); }
int compare32u(const void *self, const void *a, const void *b) { return threeWay<uint32_t>(self, a, b); }
int compare32f(const void *self, const void *a, const void *b) { return floating<float>(self, a, b); }
int compare64i(const void *self, const void *a, const void *b) { return threeWay<int64_t>(self, a, b); }
int compare64u(const void *self, const void *a, const void *b) { return threeWay<uint64_t>(self, a, b); }
int compare64f(const void *self, const void *a, const void *b) { return floating<double>(self, a, b); }
// a and b are read directly as NUL-terminated text.
int compares(const void *, const void *a, const void *b) {
  return strcmp(static_cast<const char *>(a), static_cast<const char *>(b));
}
// The 32-bit keys are subtracted modulo 2^32 and read as signed. So a=1, b=0xFFFFFFFF gives 2, and
// 1 sorts after 0xFFFFFFFF; a=0x80000000, b=0 gives INT32_MIN, so a sorts first.
int comparep(const void *, const void *a, const void *b) {
  return static_cast<int32_t>(Comparator_load<uint32_t>(a) - Comparator_load<uint32_t>(b));
}
int compareString(const void *, const void *a, const void *b) {
  /* String_str only writes the terminator into the spare character. */
  return String_compare(static_cast<String *>(const_cast<void *>(a)), static_cast<String *>(const_cast<void *>(b)));
}
}

/* The shared comparators' tables, in the order of BuiltinCompare. */
const ComparatorVt mox_comparator_vts[kComparatorVtCount] = {
    {compare8i},  {compare8u},  {compare16i}, {compare16u}, {compare32i}, {compare32u},   {compare32f},
    {compare64i}, {compare64u}, {compare64f}, {comparep},   {compares},   {compareString}};

namespace {

/* The shared comparators, one single-word object each. */
const Comparator comp_list[] = {{&mox_comparator_vts[0]},  {&mox_comparator_vts[1]},
                                {&mox_comparator_vts[2]},  {&mox_comparator_vts[3]},
                                {&mox_comparator_vts[4]},  {&mox_comparator_vts[5]},
                                {&mox_comparator_vts[6]},  {&mox_comparator_vts[7]},
                                {&mox_comparator_vts[8]},  {&mox_comparator_vts[9]},
                                {&mox_comparator_vts[11]}, /* scomp */
                                {&mox_comparator_vts[10]}, /* pcomp */ {&mox_comparator_vts[12]}};

}  // namespace

// Returned by value. Its table reads key_length through the object at hash time, so the object
// must be alive while it is used.
SimpleHasher SimpleHasher_make(uint32_t key_length) { return SimpleHasher{&kSimpleHasherVt, key_length}; }

// This table is not one of mox_comparator_vts, so Comparator_builtin reports kOther for these
// comparators.
SimpleComparator SimpleComparator_make(uint32_t length) { return SimpleComparator{&kSimpleComparatorVt, length}; }

// Each accessor returns the address of one static object, shared by every caller and never freed.
const Comparator *i8comp(void) { return &comp_list[0]; }
const Comparator *u8comp(void) { return &comp_list[1]; }
const Comparator *i16comp(void) { return &comp_list[2]; }
const Comparator *u16comp(void) { return &comp_list[3]; }
const Comparator *i32comp(void) { return &comp_list[4]; }
const Comparator *u32comp(void) { return &comp_list[5]; }
const Comparator *f32comp(void) { return &comp_list[6]; }
const Comparator *i64comp(void) { return &comp_list[7]; }
const Comparator *u64comp(void) { return &comp_list[8]; }
const Comparator *f64comp(void) { return &comp_list[9]; }
// comp_list[10] points at mox_comparator_vts[11], the text comparator, so scomp is reported as
// kOther by Comparator_builtin.
const Comparator *scomp(void) { return &comp_list[10]; }
// comp_list[11] points at mox_comparator_vts[10], which Comparator_builtin reports as kWrap32.
const Comparator *pcomp(void) { return &comp_list[11]; }
// The String comparator's table comes after the kOther position, so it is always called through
// its table.
const Comparator *stringcomp(void) { return &comp_list[12]; }

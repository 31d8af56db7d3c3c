// Sizes that do not fit the 32-bit allocation calls are refused before any
// allocation, and the object keeps what it held: a count times an item size
// never wraps into a small buffer.
#include <cstdint>
#include <functional>

#include <gtest/gtest.h>

#include "mox/common/lang/local_storage.h"
#include "mox/common/util/algo.h"
#include "mox/common/util/heap.h"
#include "mox/common/util/memory.h"
#include "mox/common/util/str_impl.h"
#include "mox/common/util/vec.h"

namespace {

// Pairs the label that SCOPED_TRACE attaches to failures with a check that runs its own
// expectations.
struct Case {
  const char *what;
  std::function<void()> check;
};

// Pushes one uint64_t 7 and then runs op, which must be refused. Size 1, capacity 8 and the stored
// 7 must all be unchanged afterwards, so a refused size leaves the vector as it was.
void vecCase(const std::function<bool(Vec *)> &op) {
  Vec *v = Vec_new(8);
  ASSERT_NE(v, nullptr);
  uint64_t item = 7;
  ASSERT_TRUE(Vec_push(v, &item));
  EXPECT_FALSE(op(v));
  EXPECT_EQ(Vec_size(v), 1u);
  EXPECT_EQ(Vec_cap(v), 8u);
  EXPECT_EQ(*static_cast<uint64_t *>(Vec_pos(v, 0)), 7u);
  Vec_free(v);
}

// "kept" fits the 15-character inline buffer, so a refused op must leave both the text and the
// inline capacity as they were.
void stringCase(const std::function<bool(String *)> &op) {
  String s = String_from("kept", -1);
  EXPECT_FALSE(op(&s));
  EXPECT_STREQ(String_str(&s), "kept");
  EXPECT_EQ(String_capacity(&s), 15u);
  String_destroy(&s);
}

// An index this large reads as null and cannot be set, and capacity stays at 64, so the storage
// does not try to grow toward it.
void storageCase(uint64_t index) {
  LocalStorage *s = LocalStorage_new();
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(LocalStorage_get(s, index), nullptr);
  EXPECT_FALSE(LocalStorage_set(s, index, s, nullptr));
  EXPECT_EQ(s->capacity, 64u);
  LocalStorage_free(s);
}

}  // namespace

TEST(Sizes, ThatDoNotFitTheAllocationCallsAreRefusedAndChangeNothing) {
  const uint64_t item = 1;
  // Each size passes 32 bits once it is multiplied or added up. For example, 2^30 items of 8 bytes
  // is 2^33 bytes. The one item already held plus UINT32_MAX - 1 inserted ones is UINT32_MAX
  // items.
  const Case cases[] = {
      {"Mem_mulSize of 2^16 x 2^16",
       [] {
         uint32_t out = 0;
         // 2^16 x 2^16 is 2^32, one more than UINT32_MAX, so the product does not fit and
         // Mem_mulSize returns 0.
         EXPECT_EQ(Mem_mulSize(1u << 16, 1u << 16, &out), 0);
       }},
      {"Vec_new2 of 2^30 items of 8 bytes", [] { EXPECT_EQ(Vec_new2(8, 1u << 30), nullptr); }},
      {"Vec_reserve of UINT32_MAX items", [] { vecCase([](Vec *v) { return Vec_reserve(v, UINT32_MAX); }); }},
      {"Vec_addn up to UINT32_MAX items",
       [&] { vecCase([&](Vec *v) { return Vec_addn(v, 0, UINT32_MAX - 1, &item); }); }},
      {"Vec_resize to UINT32_MAX items", [&] { vecCase([&](Vec *v) { return Vec_resize(v, UINT32_MAX, &item); }); }},
      {"Heap_reserve of UINT32_MAX items",
       [] {
         Heap *h = Heap_new(sizeof(uint64_t), u64comp());
         ASSERT_NE(h, nullptr);
         EXPECT_FALSE(Heap_reserve(h, UINT32_MAX));
         // The refused reserve leaves the heap's capacity at 8.
         EXPECT_EQ(h->capacity, 8u);
         Heap_free(h);
       }},
      {"String_reserve of 2^40 characters",
       [] { stringCase([](String *s) { return String_reserve(s, 1ull << 40); }); }},
      {"String_appendn of 2^62 characters",
       [] { stringCase([](String *s) { return String_appendn(s, 1ull << 62, 'x'); }); }},
      {"String_filln of 2^33 characters",
       [] { stringCase([](String *s) { return String_filln(s, 1ull << 33, 'x'); }); }},
      {"LocalStorage slot 2^40", [] { storageCase(1ull << 40); }},
      {"LocalStorage slot UINT64_MAX", [] { storageCase(UINT64_MAX); }},
  };
  // SCOPED_TRACE tags any failure inside check with the case's label, so one loop reports which
  // size was not refused.
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    c.check();
  }
}

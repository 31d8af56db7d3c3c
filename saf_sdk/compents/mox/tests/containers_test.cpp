// Vec, HashTable/HashMap, TreeImpl/Map and Heap, including model tests
// against the standard containers on fixed-seed random operation sequences.
#include <algorithm>
#include <cstring>
#include <limits>
#include <map>
#include <queue>
#include <random>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include <gtest/gtest.h>

#include "mox/common/util/algo.h"
#include "mox/common/util/hash_table.h"
#include "mox/common/util/heap.h"
#include "mox/common/util/str_impl.h"
#include "mox/common/util/tree_impl.h"
#include "mox/common/util/vec.h"

namespace {

// Reads each element as an int by index, for comparison with expected contents.
std::vector<int> contents(const Vec *v) {
  std::vector<int> out;
  for (uint32_t i = 0; i < Vec_size(v); i++) out.push_back(*static_cast<int *>(Vec_pos(v, i)));
  return out;
}

}  // namespace

TEST(VecTest, CreationRules) {
  // An element size of 0 or a starting capacity of 0 is refused. Vec_new starts at capacity 8.
  EXPECT_EQ(Vec_new(0), nullptr);
  EXPECT_EQ(Vec_new2(4, 0), nullptr);
  EXPECT_EQ(Vec_new2(0, 4), nullptr);
  Vec *v = Vec_new(sizeof(int));
  EXPECT_EQ(Vec_cap(v), 8u);
  EXPECT_TRUE(Vec_empty(v));
  Vec_free(v);
}

TEST(VecTest, InsertRemoveResizeAndBounds) {
  Vec *v = Vec_new(sizeof(int));
  int a = 1, b = 2, x = 9;
  ASSERT_TRUE(Vec_push(v, &a));
  ASSERT_TRUE(Vec_push(v, &b));
  EXPECT_EQ(Vec_pos(v, 2), nullptr);  // index equal to the size
  // Growing fills the new slots with copies of x, and shrinking to 1 drops the tail.
  ASSERT_TRUE(Vec_resize(v, 5, &x));
  EXPECT_EQ(contents(v), (std::vector<int>{1, 2, 9, 9, 9}));
  ASSERT_TRUE(Vec_resize(v, 1, &x));
  EXPECT_EQ(contents(v), (std::vector<int>{1}));
  int more[] = {5, 6, 7};
  // Inserting the range at 0 gives {5, 6, 7, 1}. Two 9s at index 2 then give {5, 6, 9, 9, 7, 1}.
  ASSERT_TRUE(Vec_add(v, 0, more, more + 3));
  ASSERT_TRUE(Vec_addn(v, 2, 2, &x));
  EXPECT_EQ(contents(v), (std::vector<int>{5, 6, 9, 9, 7, 1}));
  // Position 7 is past the size of 6, and removing 2 from index 5 would run past the end, so both
  // are refused. Removing 3 from index 1 then drops 6, 9, 9.
  EXPECT_EQ(Vec_preIns(v, 7, 1), nullptr);
  EXPECT_FALSE(Vec_remove(v, 5, 2));
  ASSERT_TRUE(Vec_remove(v, 1, 3));
  EXPECT_EQ(contents(v), (std::vector<int>{5, 7, 1}));
  // Inserting a range of the Vec itself, across a growth.
  ASSERT_TRUE(Vec_add(v, 1, Vec_pos(v, 0), static_cast<int *>(Vec_pos(v, 0)) + 3));
  // The source {5, 7, 1} is read from the very buffer being grown, yet it still arrives intact at
  // index 1.
  EXPECT_EQ(contents(v), (std::vector<int>{5, 5, 7, 1, 7, 1}));
  int out = 0;
  ASSERT_TRUE(Vec_pop(v, &out));
  EXPECT_EQ(out, 1);
  EXPECT_EQ(*static_cast<int *>(Vec_back(v)), 7);
  Vec *c = Vec_copy(v);
  EXPECT_EQ(contents(c), contents(v));
  // The copy keeps the capacity, not just the elements.
  EXPECT_EQ(Vec_cap(c), Vec_cap(v));
  // filln and fill replace the whole contents rather than appending.
  ASSERT_TRUE(Vec_filln(c, 3, &x));
  EXPECT_EQ(contents(c), (std::vector<int>{9, 9, 9}));
  ASSERT_TRUE(Vec_fill(c, more, more + 2));
  EXPECT_EQ(contents(c), (std::vector<int>{5, 6}));
  Vec_clear(c);
  // After clear, pop answers false and back answers null.
  EXPECT_FALSE(Vec_pop(c, &out));
  EXPECT_EQ(Vec_back(c), nullptr);
  Vec_free(c);
  Vec_free(v);
}

TEST(VecTest, GrowthTakesTheLargerOfNeedAndDouble) {
  Vec *v = Vec_new2(sizeof(int), 4);
  // Capacity 4 asked for 5 becomes 8 (double beats need). Asked for 100 it becomes 100 (need beats
  // 16). A smaller request never shrinks it.
  ASSERT_TRUE(Vec_reserve(v, 5));
  EXPECT_EQ(Vec_cap(v), 8u);
  ASSERT_TRUE(Vec_reserve(v, 100));
  EXPECT_EQ(Vec_cap(v), 100u);
  ASSERT_TRUE(Vec_reserve(v, 3));
  EXPECT_EQ(Vec_cap(v), 100u);
  Vec_free(v);
}

namespace {

/* A hasher that uses the key itself, to place keys in chosen buckets. */
uint64_t identityHash(const void *, const void *key) { return *static_cast<const uint64_t *>(key); }
// With the key as its own hash, key k falls in bucket k mod the bucket count, so 1 and 9 share
// bucket 1 of 8.
const HasherVt kIdentityVt = {identityHash};
const Hasher kIdentity = {&kIdentityVt};

uint64_t valueAt(HashIter it) { return *static_cast<uint64_t *>(HashIter_value(it)); }

}  // namespace

TEST(HashTableTest, DefaultHashIsFnv1a64) {
  // The empty input hashes to the FNV offset basis.
  EXPECT_EQ(hash("", 0), 0xcbf29ce484222325ull);
  EXPECT_EQ(hash("a", 1), 0xaf63dc4c8601ec8cull);
  EXPECT_EQ(hash("foobar", 6), 0x85944171f73967e8ull);
  // A SimpleHasher of length 3 hashes only the first 3 bytes, so "foobar" matches "foo".
  SimpleHasher h = SimpleHasher_make(3);
  EXPECT_EQ(h.vt->hash(&h, "foobar"), hash("foo", 3));
}

TEST(HashTableTest, EightBucketsHoldSixEntriesTheSeventhDoubles) {
  // Keys and values are 8 bytes, with the default hasher and comparator. Six entries fit in 8
  // buckets; the seventh doubles them to 16, and every key is still found afterwards.
  HashMap *m = HashMap_new(8, 8, nullptr, nullptr);
  ASSERT_NE(m, nullptr);
  for (uint64_t k = 0; k < 6; k++) ASSERT_TRUE(HashIter_valid(HashMap_add(m, &k, &k)));
  EXPECT_EQ(m->bucket_count, 8u);
  uint64_t k = 6;
  ASSERT_TRUE(HashIter_valid(HashMap_add(m, &k, &k)));
  EXPECT_EQ(m->bucket_count, 16u);
  for (uint64_t i = 0; i < 7; i++) EXPECT_EQ(valueAt(HashMap_find(m, &i)), i);
  HashMap_free(m);
}

TEST(HashTableTest, AddOfAPresentKeyKeepsTheOldValue) {
  HashMap *m = HashMap_new(8, 8, nullptr, u64comp());
  uint64_t k = 42, v1 = 1, v2 = 2;
  ASSERT_TRUE(HashIter_valid(HashMap_add(m, &k, &v1)));
  // The second add of 42 answers the end iterator, and the value stays 1.
  EXPECT_TRUE(HashIter_equal(HashMap_add(m, &k, &v2), HashMap_end(m)));
  EXPECT_EQ(valueAt(HashMap_find(m, &k)), 1u);
  EXPECT_EQ(HashMap_size(m), 1u);
  // HashTable_add does not look: a second node with the same key.
  uint64_t item[2] = {42, 3};
  // The raw item is a key followed by its value, 8 bytes each, as the map was created.
  ASSERT_TRUE(HashIter_valid(HashTable_add(m, item)));
  EXPECT_EQ(HashMap_size(m), 2u);
  // addUnique sees 42 present and refuses.
  EXPECT_FALSE(HashIter_valid(HashTable_addUnique(m, item)));
  HashMap_free(m);
}

TEST(HashTableTest, RemovalKeepsTheBucketsPointingBeforeTheirRuns) {
  // Identity hashing puts 1 and 9 in bucket 1 and 2 in bucket 2, so the shared list can be traced.
  // Each bucket points at the node before its first entry.
  HashMap *m = HashMap_new(8, 8, &kIdentity, nullptr);
  uint64_t one = 1, two = 2, nine = 9;
  HashMap_add(m, &one, &one);  // list: H, 1
  HashMap_add(m, &two, &two);  // list: H, 2, 1 (a new bucket goes to the front)
  ASSERT_EQ(m->buckets[2], m->header);
  ASSERT_EQ(m->buckets[1], m->header->next);
  // Removing the first node of bucket 2, followed by bucket 1's run: bucket
  // 2 empties, bucket 1 is handed the predecessor (the header).
  ASSERT_TRUE(HashMap_remove(m, &two));
  EXPECT_EQ(m->buckets[2], nullptr);
  EXPECT_EQ(m->buckets[1], m->header);
  EXPECT_EQ(valueAt(HashMap_find(m, &one)), 1u);
  // 9 shares bucket 1 and goes to the front of its run.
  HashMap_add(m, &nine, &nine);
  // The list is now H, 9, 1, so bucket 1's predecessor is still the header.
  EXPECT_EQ(m->buckets[1], m->header);
  ASSERT_TRUE(HashMap_remove(m, &one));
  EXPECT_EQ(m->buckets[1], m->header);  // 9 is still there
  ASSERT_TRUE(HashMap_remove(m, &nine));
  EXPECT_EQ(m->buckets[1], nullptr);  // the only node of its bucket
  EXPECT_TRUE(HashMap_empty(m));
  EXPECT_FALSE(HashMap_remove(m, &nine));
  HashMap_free(m);
}

TEST(HashTableTest, IteratorsOfAnotherTableOrTheEndAreRefused) {
  HashMap *a = HashMap_new(8, 8, nullptr, nullptr);
  HashMap *b = HashMap_new(8, 8, nullptr, nullptr);
  uint64_t k = 5;
  HashIter it = HashMap_add(a, &k, &k);
  // An iterator from another table is refused, and so is the end iterator. The end iterator also
  // yields a null key and value, and freeing null is accepted.
  EXPECT_FALSE(HashMap_removeAt(b, it));
  EXPECT_FALSE(HashMap_removeAt(a, HashMap_end(a)));
  EXPECT_EQ(HashIter_key(HashMap_end(a)), nullptr);
  EXPECT_EQ(HashIter_value(HashMap_end(a)), nullptr);
  EXPECT_TRUE(HashMap_removeAt(a, it));
  HashMap_free(a);
  HashMap_free(b);
  HashMap_free(nullptr);
}

TEST(HashTableModel, RandomOperationsAgreeWithUnorderedMap) {
  // Keys run from 0 to 699, so adds hit existing keys and removals hit present ones. Adds are half
  // the operations; removals and finds are a quarter each.
  HashMap *m = HashMap_new(8, 8, nullptr, u64comp());
  std::unordered_map<uint64_t, uint64_t> model;
  std::mt19937_64 rng(12345);
  for (int op = 0; op < 6000; op++) {
    uint64_t key = rng() % 700;
    switch (rng() % 4) {
      case 0:
      case 1: {
        uint64_t value = rng();
        bool fresh = model.emplace(key, value).second;
        // An add succeeds exactly when the model had no such key. For an existing key, both sides
        // keep the old value.
        EXPECT_EQ(HashIter_valid(HashMap_add(m, &key, &value)), fresh);
        break;
      }
      case 2: EXPECT_EQ(HashMap_remove(m, &key), model.erase(key) == 1); break;
      default: {
        HashIter it = HashMap_find(m, &key);
        auto found = model.find(key);
        ASSERT_EQ(HashIter_valid(it), found != model.end());
        if (found != model.end()) {
          EXPECT_EQ(valueAt(it), found->second);
        }
      }
    }
    ASSERT_EQ(HashMap_size(m), model.size());
    // Both sides are cleared every 1000 operations, so clearing is exercised and the last run
    // starts from empty.
    if (op % 1000 == 999) HashMap_clear(m), model.clear();
  }
  // Every entry is visited once by iteration.
  std::unordered_map<uint64_t, uint64_t> seen;
  // Iteration must visit each entry exactly once; a repeat would fail the emplace.
  for (HashIter it = HashMap_begin(m); HashIter_valid(it); it = HashIter_next(it))
    EXPECT_TRUE(seen.emplace(*static_cast<uint64_t *>(HashIter_key(it)), valueAt(it)).second);
  EXPECT_EQ(seen, model);
  HashMap_free(m);
}

namespace {

struct IntMap {
  // Owns a map from int keys to int values ordered by i32comp, and frees it on destruction. add
  // copies both arguments in.
  Map *m = Map_new(sizeof(int), sizeof(int), i32comp());
  ~IntMap() { Map_free(m); }
  std::vector<std::pair<int, int>> items() const {
    std::vector<std::pair<int, int>> out;
    for (TreeIter it = Map_begin(m); TreeIter_valid(it); it = TreeIter_next(it))
      out.emplace_back(*static_cast<int *>(TreeIter_key(it)), *static_cast<int *>(TreeIter_value(it)));
    return out;
  }
  // With unique false, equal keys are allowed.
  void add(int k, int v, bool unique = false) { Map_add(m, unique, &k, &v); }
};

int keyAt(TreeIter it) { return *static_cast<int *>(TreeIter_key(it)); }

}  // namespace

TEST(MapTest, EqualKeysWithoutUniqueKeepInsertionOrder) {
  IntMap a;
  a.add(2, 0);
  // Equal keys added without unique sit after earlier equal keys, so values 1, 2, 3 keep their
  // order.
  for (int v = 1; v <= 3; v++) a.add(5, v);
  a.add(1, 0);
  EXPECT_EQ(a.items(), (std::vector<std::pair<int, int>>{{1, 0}, {2, 0}, {5, 1}, {5, 2}, {5, 3}}));
  int k = 5, v = 9;
  // With unique set, an existing key gives an invalid iterator and nothing is added.
  EXPECT_FALSE(TreeIter_valid(Map_add(a.m, true, &k, &v)));
  EXPECT_TRUE(Map_verify(a.m));
}

TEST(MapTest, RangeLowerAndUpper) {
  IntMap a;
  for (int k : {1, 2, 2, 3}) a.add(k, k * 10);
  TreeIter r[2];
  int two = 2, four = 4, zero = 0;
  // r[0] is the first entry not below the key, and r[1] the first entry above it. For {1, 2, 2, 3}
  // and key 2 they are the first 2 and the 3. Key 4 gives end twice, and key 0 gives 1 as the
  // lower bound.
  Map_range(a.m, &two, r);
  EXPECT_EQ(keyAt(r[0]), 2);
  EXPECT_EQ(keyAt(TreeIter_prev(r[0])), 1);  // the first 2
  EXPECT_EQ(keyAt(r[1]), 3);
  Map_range(a.m, &four, r);
  EXPECT_TRUE(TreeIter_equal(r[0], Map_end(a.m)));
  EXPECT_TRUE(TreeIter_equal(r[1], Map_end(a.m)));
  Map_range(a.m, &zero, r);
  EXPECT_EQ(keyAt(r[0]), 1);
}

TEST(MapTest, IterationEnds) {
  IntMap a;
  EXPECT_TRUE(TreeIter_equal(Map_begin(a.m), Map_end(a.m)));
  // On an empty map begin equals end, and stepping back from end stays at end.
  EXPECT_TRUE(TreeIter_equal(TreeIter_prev(Map_end(a.m)), Map_end(a.m)));
  for (int k : {4, 8, 6}) a.add(k, 0);
  TreeIter last = TreeIter_prev(Map_end(a.m));
  EXPECT_EQ(keyAt(last), 8);
  EXPECT_TRUE(TreeIter_equal(TreeIter_next(last), Map_end(a.m)));
  // Stepping past either end stays put: next of end is end, and prev of begin is begin.
  EXPECT_TRUE(TreeIter_equal(TreeIter_next(Map_end(a.m)), Map_end(a.m)));
  TreeIter first = Map_begin(a.m);
  EXPECT_TRUE(TreeIter_equal(TreeIter_prev(first), first));
  EXPECT_EQ(TreeIter_key(Map_end(a.m)), nullptr);
}

TEST(MapTest, FindGetRemove) {
  IntMap a;
  // Unique keys 0 to 49, with values 0 to -49.
  for (int k = 0; k < 50; k++) a.add(k, -k, true);
  int k = 17, missing = 99;
  ASSERT_NE(Map_get(a.m, &k), nullptr);
  EXPECT_EQ(*static_cast<int *>(Map_get(a.m, &k)), -17);
  EXPECT_EQ(Map_get(a.m, &missing), nullptr);
  EXPECT_TRUE(Map_remove(a.m, &k));
  // A second removal of the same key finds nothing.
  EXPECT_FALSE(Map_remove(a.m, &k));
  EXPECT_EQ(Map_size(a.m), 49u);
  IntMap other;
  other.add(1, 1);
  // removeIter refuses an iterator of another map, and the end iterator.
  EXPECT_FALSE(Map_removeIter(a.m, Map_begin(other.m)));
  EXPECT_FALSE(Map_removeIter(a.m, Map_end(a.m)));
  EXPECT_TRUE(Map_verify(a.m));
}

TEST(MapTest, CopyMoveSwapAndEqual) {
  IntMap a, b, empty;
  // Since 7 and 40 share no factor, (k * 7) % 40 hits every key from 0 to 39 exactly once, in
  // scrambled order.
  for (int k = 0; k < 40; k++) a.add((k * 7) % 40, k);
  Map *c = Map_copy(a.m);
  ASSERT_NE(c, nullptr);
  EXPECT_TRUE(Map_equal(a.m, c));
  EXPECT_TRUE(Map_verify(c));
  int k = 3;
  Map_remove(c, &k);
  EXPECT_FALSE(Map_equal(a.m, c));

  b.add(100, 1);
  // Map_move only fills an empty target, and it leaves the source empty. Here empty.m receives the
  // 39 entries left after removing 3.
  EXPECT_FALSE(Map_move(b.m, c));  // the target holds entries
  ASSERT_TRUE(Map_move(empty.m, c));
  EXPECT_TRUE(Map_empty(c));
  EXPECT_TRUE(Map_verify(c));
  EXPECT_EQ(Map_size(empty.m), 39u);
  EXPECT_TRUE(Map_verify(empty.m));

  // a now holds b's single entry, 100, and b holds the 40 entries.
  Map_swap(a.m, b.m);
  EXPECT_EQ(Map_size(a.m), 1u);
  EXPECT_EQ(Map_size(b.m), 40u);
  EXPECT_TRUE(Map_verify(a.m));
  EXPECT_TRUE(Map_verify(b.m));
  a.add(0, 0);  // still usable after the swap
  EXPECT_EQ(keyAt(Map_begin(a.m)), 0);
  // c is empty after the move. The swap hands a's two entries, 0 and 100, to c, which is freed
  // here because no IntMap owns it.
  Map_swap(c, a.m);  // with an empty one
  EXPECT_TRUE(Map_empty(a.m));
  EXPECT_TRUE(Map_verify(a.m));
  EXPECT_EQ(Map_size(c), 2u);
  Map_free(c);
}

TEST(MapTest, StringKeys) {
  // Strings are stored by value as keys. The names include prefixes of one another, so a shorter
  // name must not match a longer one.
  Map *m = Map_new(sizeof(String), sizeof(int), stringcomp());
  const char *names[] = {"dev_app_container", "dev", "dev_app", "a much longer name than the inline form"};
  for (int i = 0; i < 4; i++) {
    String s = String_from(names[i], -1);
    ASSERT_TRUE(TreeIter_valid(Map_add(m, true, &s, &i)));
  }
  String probe = String_from("dev_app", -1);
  // The probe is a separate String with equal text, and it finds the value 2.
  EXPECT_EQ(*static_cast<int *>(Map_get(m, &probe)), 2);
  String_destroy(&probe);
  // The test destroys each key String itself, through iteration, before Map_free releases the map.
  for (TreeIter it = Map_begin(m); TreeIter_valid(it); it = TreeIter_next(it))
    String_destroy(static_cast<String *>(TreeIter_key(it)));
  Map_free(m);
}

TEST(MapTest, CreationNeedsAComparatorOrAKeySize) {
  // A creation failure is reported on stderr with the failed condition's text.
  testing::internal::CaptureStderr();
  EXPECT_EQ(Map_new(0, 4, nullptr), nullptr);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("key_comp || key_size > 0"), std::string::npos);
}

TEST(MapModel, UniqueMapAgreesWithStdMap) {
  IntMap a;
  std::map<int, int> model;
  std::mt19937 rng(99);
  for (int op = 0; op < 5000; op++) {
    // Keys from 0 to 499 over 5000 operations, split evenly between add, remove and a range check.
    int key = static_cast<int>(rng() % 500);
    int value = static_cast<int>(rng());
    switch (rng() % 3) {
      case 0: {
        bool fresh = model.emplace(key, value).second;
        EXPECT_EQ(TreeIter_valid(Map_add(a.m, true, &key, &value)), fresh);
        break;
      }
      case 1: EXPECT_EQ(Map_remove(a.m, &key), model.erase(key) == 1); break;
      default: {
        TreeIter r[2];
        // The two iterators must match lower_bound and upper_bound, including when either is the
        // end.
        Map_range(a.m, &key, r);
        auto lo = model.lower_bound(key), hi = model.upper_bound(key);
        ASSERT_EQ(TreeIter_valid(r[0]), lo != model.end());
        if (lo != model.end()) {
          EXPECT_EQ(keyAt(r[0]), lo->first);
        }
        ASSERT_EQ(TreeIter_valid(r[1]), hi != model.end());
        if (hi != model.end()) {
          EXPECT_EQ(keyAt(r[1]), hi->first);
        }
      }
    }
    ASSERT_EQ(Map_size(a.m), model.size());
    // The tree is checked every 250 operations, starting with the first.
    if (op % 250 == 0) {
      ASSERT_TRUE(Map_verify(a.m)) << "after operation " << op;
    }
  }
  EXPECT_EQ(a.items(), (std::vector<std::pair<int, int>>(model.begin(), model.end())));
  // Backwards too.
  std::vector<int> back;
  // Walks from the last entry back to begin, which must give the model's keys in reverse.
  for (TreeIter it = TreeIter_prev(Map_end(a.m));; it = TreeIter_prev(it)) {
    back.push_back(keyAt(it));
    if (TreeIter_equal(it, Map_begin(a.m))) break;
  }
  std::vector<int> expected;
  for (auto it = model.rbegin(); it != model.rend(); ++it) expected.push_back(it->first);
  EXPECT_EQ(back, expected);
}

TEST(MapModel, EqualKeysAgreeWithStdMultimapUnderRemovalAtIterators) {
  IntMap a;
  std::multimap<int, int> model;
  std::mt19937 rng(5);
  for (int op = 0; op < 3000; op++) {
    // Adds two times in three on only 20 keys, so runs of equal keys grow long. It always adds
    // when the model is empty, so a removal has something to remove.
    if (model.empty() || rng() % 3 != 0) {
      int key = static_cast<int>(rng() % 20), value = op;
      a.add(key, value);
      model.emplace(key, value);  // placed after the existing equal keys, as ours
    } else {
      // Both sides reach the same position by stepping from begin, so equal keys must be in the
      // same order for the final contents to agree.
      size_t at = rng() % model.size();
      TreeIter it = Map_begin(a.m);
      for (size_t i = 0; i < at; i++) it = TreeIter_next(it);
      ASSERT_TRUE(Map_removeIter(a.m, it));
      model.erase(std::next(model.begin(), static_cast<long>(at)));
    }
    if (op % 200 == 0) {
      ASSERT_TRUE(Map_verify(a.m)) << "after operation " << op;
    }
  }
  EXPECT_EQ(a.items(), (std::vector<std::pair<int, int>>(model.begin(), model.end())));
  EXPECT_TRUE(Map_verify(a.m));
  // Clearing must leave a valid, empty tree.
  Map_clear(a.m);
  EXPECT_TRUE(Map_empty(a.m));
  EXPECT_TRUE(Map_verify(a.m));
}

TEST(HeapTest, PopsInOrder) {
  // A zero element size or a missing comparator is refused. With i32comp, the smallest value comes
  // out first.
  EXPECT_EQ(Heap_new(0, i32comp()), nullptr);
  EXPECT_EQ(Heap_new(4, nullptr), nullptr);
  Heap *h = Heap_new(sizeof(int), i32comp());
  for (int v : {5, 1, 3}) ASSERT_TRUE(Heap_push(h, &v));
  int out = 0;
  ASSERT_TRUE(Heap_top(h, &out));
  EXPECT_EQ(out, 1);
  std::vector<int> popped;
  while (Heap_pop(h, &out)) popped.push_back(out);
  EXPECT_EQ(popped, (std::vector<int>{1, 3, 5}));
  EXPECT_FALSE(Heap_top(h, &out));
  int items[] = {9, 4, 7, 1, 8, 2};
  // Heap_build loads all six items at once, and the pops then come out ascending.
  ASSERT_TRUE(Heap_build(h, items, 6));
  EXPECT_EQ(Heap_size(h), 6u);
  popped.clear();
  while (Heap_pop(h, &out)) popped.push_back(out);
  EXPECT_EQ(popped, (std::vector<int>{1, 2, 4, 7, 8, 9}));
  EXPECT_TRUE(Heap_empty(h));
  Heap_free(h);
}

TEST(HeapModel, AgreesWithPriorityQueue) {
  Heap *h = Heap_new(sizeof(int64_t), i64comp());
  // std::greater makes the model a min-heap, like Heap with i64comp.
  std::priority_queue<int64_t, std::vector<int64_t>, std::greater<>> model;
  std::mt19937_64 rng(3);
  for (int op = 0; op < 4000; op++) {
    if (model.empty() || rng() % 5 < 3) {
      // Values from -50 to 49 over 4000 operations give many equal items. Pushes happen 3 times in
      // 5, and always when the model is empty.
      int64_t v = static_cast<int64_t>(rng() % 100) - 50;  // many equal items
      ASSERT_TRUE(Heap_push(h, &v));
      model.push(v);
    } else {
      int64_t out;
      ASSERT_TRUE(Heap_pop(h, &out));
      EXPECT_EQ(out, model.top());
      model.pop();
    }
    ASSERT_EQ(Heap_size(h), model.size());
  }
  Heap_free(h);
}

TEST(Comparators, TypedResults) {
  struct Case {
    const Comparator *c;
    std::vector<uint8_t> a, b;
    int expected;
  };
  // Copies the value's bytes, so each case feeds the comparator exactly what a key of that type
  // holds.
  auto bytes = [](auto v) {
    std::vector<uint8_t> out(sizeof v);
    memcpy(out.data(), &v, sizeof v);
    return out;
  };
  // The 8- and 16-bit comparators return the difference itself (-3 - 4 = -7, 250 - 4 = 246), while
  // the 32- and 64-bit ones return only the sign. A NaN on the left orders after 1.0f. pcomp
  // returns the wrapped 32-bit difference, so 0 - 0x80000000 gives INT32_MIN.
  const Case cases[] = {
      {i8comp(), bytes(int8_t{-3}), bytes(int8_t{4}), -7},
      {u8comp(), bytes(uint8_t{250}), bytes(uint8_t{4}), 246},
      {i16comp(), bytes(int16_t{-300}), bytes(int16_t{300}), -600},
      {u16comp(), bytes(uint16_t{60000}), bytes(uint16_t{1}), 59999},
      {i32comp(), bytes(int32_t{-1}), bytes(int32_t{1}), -1},
      {u32comp(), bytes(uint32_t{0xFFFFFFFF}), bytes(uint32_t{1}), 1},
      {i64comp(), bytes(int64_t{5}), bytes(int64_t{5}), 0},
      {u64comp(), bytes(uint64_t{1}), bytes(uint64_t{UINT64_MAX}), -1},
      {f32comp(), bytes(1.0f), bytes(2.0f), -1},
      {f32comp(), bytes(NAN), bytes(1.0f), 1},
      {f64comp(), bytes(2.0), bytes(2.0), 0},
      {f64comp(), bytes(3.0), bytes(2.0), 1},
      {pcomp(), bytes(uint32_t{1}), bytes(uint32_t{3}), -2},
      {pcomp(), bytes(uint32_t{0}), bytes(uint32_t{0x80000000}), INT32_MIN},
  };
  for (const Case &k : cases) EXPECT_EQ(k.c->vt->compare(k.c, k.a.data(), k.b.data()), k.expected);
  EXPECT_LT(scomp()->vt->compare(scomp(), "abc", "abd"), 0);
  // SimpleComparator_make(2) compares only the first two bytes, so "abX" equals "abY".
  SimpleComparator sc = SimpleComparator_make(2);
  EXPECT_EQ(sc.vt->compare(&sc, "abX", "abY"), 0);
}

namespace {

/* A comparator that calls the shared one through a table of its own, so the
 * tree cannot recognise it and takes the general path. */
struct Forwarding {
  // vt comes first so the struct can be passed where a Comparator is expected, through the cast
  // below.
  const ComparatorVt *vt;
  const Comparator *inner;
};

int forward(const void *self, const void *a, const void *b) {
  const Comparator *inner = static_cast<const Forwarding *>(self)->inner;
  return inner->vt->compare(inner, a, b);
}

const ComparatorVt kForwardingVt = {forward};

int memcmpOf(const void *self, const void *a, const void *b) {
  // Compares as many bytes as the length of the SimpleComparator it is called through.
  return memcmp(a, b, static_cast<const SimpleComparator *>(self)->length);
}

const ComparatorVt kMemcmpVt = {memcmpOf};

/* Keys drawn from a small pool, extremes and (for floating keys) signed
 * zeros, infinities and NaN included, so equal keys and odd orders occur. */
template <typename T>
std::vector<T> keyPool() {
  std::vector<T> pool;
  for (int i = -20; i <= 20; i++) pool.push_back(static_cast<T>(i));
  // For integers, min and lowest are the same value, which adds a duplicate. For floating types,
  // min is the smallest positive normal, so both ends and a tiny value appear.
  pool.push_back(std::numeric_limits<T>::min());
  pool.push_back(std::numeric_limits<T>::max());
  pool.push_back(std::numeric_limits<T>::lowest());
  if constexpr (std::is_floating_point_v<T>) {
    pool.push_back(static_cast<T>(-0.0));
    pool.push_back(std::numeric_limits<T>::infinity());
    pool.push_back(-std::numeric_limits<T>::infinity());
    pool.push_back(std::numeric_limits<T>::quiet_NaN());
    pool.push_back(static_cast<T>(0.5));
  }
  return pool;
}

/* The value stored with an entry (after a key of any size: read unaligned). */
uint32_t valueOf(TreeIter it) {
  // UINT32_MAX marks an invalid iterator. Stored values are operation numbers below 1500, so the
  // mark never equals a real value.
  uint32_t v = UINT32_MAX;
  if (TreeIter_valid(it)) memcpy(&v, TreeIter_value(it), sizeof v);
  return v;
}

/* The same random operations on a tree that compares inline (`fast`) and on
 * one whose comparator goes through its table (`general`): every result and,
 * after each operation, the trees' shape must be the same. */
template <typename T>
void expectSameAsGeneralPath(const Comparator *fast_comparator, const Comparator *general_comparator) {
  Map *fast = Map_new(sizeof(T), sizeof(uint32_t), fast_comparator);
  Map *general = Map_new(sizeof(T), sizeof(uint32_t), general_comparator);
  ASSERT_NE(fast, nullptr);
  ASSERT_NE(general, nullptr);
  std::vector<T> pool = keyPool<T>();
  std::mt19937 rng(31);
  // The operation number is also the stored value, so each entry shows which add made it.
  for (uint32_t op = 0; op < 1500; op++) {
    T key = pool[rng() % pool.size()];
    switch (rng() % 4) {
      case 0: {
        bool unique = rng() % 2 == 0;
        // Both maps get the same unique flag, so the handling of duplicates is compared too.
        EXPECT_EQ(valueOf(Map_add(fast, unique, &key, &op)), valueOf(Map_add(general, unique, &key, &op)));
        break;
      }
      case 1: EXPECT_EQ(Map_remove(fast, &key), Map_remove(general, &key)); break;
      case 2: EXPECT_EQ(valueOf(Map_find(fast, &key)), valueOf(Map_find(general, &key))); break;
      default: {
        TreeIter a[2], b[2];
        Map_range(fast, &key, a);
        Map_range(general, &key, b);
        EXPECT_EQ(valueOf(a[0]), valueOf(b[0]));
        EXPECT_EQ(valueOf(a[1]), valueOf(b[1]));
      }
    }
    // The maps are compared after every operation, so a divergence shows up at the step that
    // caused it.
    ASSERT_TRUE(Map_equal(fast, general)) << "after operation " << op;
  }
  Map_free(fast);
  Map_free(general);
}

template <typename T>
void expectSharedComparatorSameAsGeneralPath(const Comparator *shared) {
  // general lives in this frame and outlives both maps, which are freed before the call returns.
  Forwarding general{&kForwardingVt, shared};
  expectSameAsGeneralPath<T>(shared, reinterpret_cast<const Comparator *>(&general));
}

}  // namespace

TEST(MapInlineCompare, SharedComparatorsOrderAsThroughTheirTable) {
  expectSharedComparatorSameAsGeneralPath<int8_t>(i8comp());
  expectSharedComparatorSameAsGeneralPath<uint8_t>(u8comp());
  expectSharedComparatorSameAsGeneralPath<int16_t>(i16comp());
  expectSharedComparatorSameAsGeneralPath<uint16_t>(u16comp());
  expectSharedComparatorSameAsGeneralPath<int32_t>(i32comp());
  expectSharedComparatorSameAsGeneralPath<uint32_t>(u32comp());
  expectSharedComparatorSameAsGeneralPath<float>(f32comp());
  expectSharedComparatorSameAsGeneralPath<int64_t>(i64comp());
  expectSharedComparatorSameAsGeneralPath<uint64_t>(u64comp());
  expectSharedComparatorSameAsGeneralPath<double>(f64comp());
  expectSharedComparatorSameAsGeneralPath<uint32_t>(pcomp());  // a wrap-around difference, not an order
}

TEST(MapInlineCompare, ByteKeysWithoutComparatorOrderAsMemcmp) {
  // A map created without a comparator is checked against memcmp over the key's 4 or 8 bytes, so
  // its keys must order bytewise.
  SimpleComparator four{&kMemcmpVt, 4}, eight{&kMemcmpVt, 8};
  expectSameAsGeneralPath<uint32_t>(nullptr, reinterpret_cast<const Comparator *>(&four));
  expectSameAsGeneralPath<uint64_t>(nullptr, reinterpret_cast<const Comparator *>(&eight));
}

// The handle table: ids, names, reference counts, kinds and re-entry.
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "mox/common/util/handle_table.h"

namespace {

// Two distinct kinds, so that a look-up with the wrong kind can be told apart from one with the
// right kind.
constexpr HandleKind kDevice = 1;
constexpr HandleKind kApp = 2;

/* A fresh table per test, and values whose destructions are counted. */
class HandleTableTest : public testing::Test {
 protected:
  // `destroyed` is static and shared by every test, so it is emptied here before each test.
  void SetUp() override {
    table = HandleTable_new();
    ASSERT_NE(table, nullptr);
    destroyed.clear();
  }
  void TearDown() override { HandleTable_free(table); }

  // Records the string a value points to, so every value mapped through this destructor must be a
  // `std::string`.
  static void destroy(void *value) { destroyed.push_back(*static_cast<std::string *>(value)); }

  // Maps with no name and the device kind unless told otherwise; returns 0 when the table refuses
  // the value.
  Handle add(std::string *value, const char *name = nullptr, HandleKind kind = kDevice) {
    return HandleTable_map(table, value, destroy, name, kind);
  }

  HandleTable *table = nullptr;
  // Static because `destroy` is a plain function pointer with no context argument to reach a
  // fixture instance through.
  static std::vector<std::string> destroyed;
  std::string a{"a"}, b{"b"}, c{"c"};
};

std::vector<std::string> HandleTableTest::destroyed;

}  // namespace

// Handles step by four and every attempt draws an id: "one" gets 4 and the unnamed value gets 8.
// The refused duplicate name spends id 3, which would have been 12, so the next value gets 16.
TEST_F(HandleTableTest, ValuesAreMultiplesOfFourAndSpentIdsAreNotReused) {
  EXPECT_EQ(add(&a, "one"), 4u);
  EXPECT_EQ(add(&b), 8u);
  EXPECT_EQ(add(&c, "one"), 0u);  // name taken: id 3 is spent
  EXPECT_EQ(add(&c), 16u);
  // A null value is refused with 0, the value that is never a valid handle.
  EXPECT_EQ(HandleTable_map(table, nullptr, destroy, nullptr, kDevice), 0u);
  EXPECT_TRUE(destroyed.empty());  // a refused value is not destroyed
}

// The id sits above the two low bits, so 4 through 7 all reach the entry with id 1. Handle 8 names
// an id that was never mapped.
TEST_F(HandleTableTest, LookUpIgnoresTheTwoLowBits) {
  Handle h = add(&a);
  ASSERT_EQ(h, 4u);
  for (Handle v : {4u, 5u, 6u, 7u}) EXPECT_EQ(HandleTable_get(table, v, kDevice), &a) << v;
  EXPECT_EQ(HandleTable_get(table, 8, kDevice), nullptr);
  EXPECT_EQ(HandleTable_get(table, 0, kDevice), nullptr);
}

// A look-up by kind returns null on a mismatch. `getAny` skips the kind check and reports the
// stored kind through its out parameter.
TEST_F(HandleTableTest, KindIsCheckedExceptByTheAnyKindLookUp) {
  Handle h = add(&a, nullptr, kApp);
  EXPECT_EQ(HandleTable_get(table, h, kDevice), nullptr);
  EXPECT_EQ(HandleTable_get(table, h, kApp), &a);
  HandleKind kind = 0;
  EXPECT_EQ(HandleTable_getAny(table, h, &kind), &a);
  EXPECT_EQ(kind, kApp);
  // A wrong-kind look-up does not drop the handle.
  EXPECT_EQ(HandleTable_get(table, h, kApp), &a);
  EXPECT_TRUE(HandleTable_close(table, h));  // close accepts any kind
  EXPECT_EQ(destroyed, std::vector<std::string>{"a"});
}

// A clone is a new handle to the same entry. The value is destroyed only when the last handle
// closes. A handle that is already closed fails a second close and cannot be cloned.
TEST_F(HandleTableTest, ReferencesShareOneValueDestroyedByTheLast) {
  Handle h1 = add(&a);
  Handle h2 = HandleTable_clone(table, h1);
  ASSERT_NE(h2, 0u);
  EXPECT_NE(h2, h1);
  EXPECT_EQ(HandleTable_get(table, h2, kDevice), &a);
  EXPECT_TRUE(HandleTable_close(table, h1));
  EXPECT_TRUE(destroyed.empty());
  EXPECT_EQ(HandleTable_get(table, h2, kDevice), &a);
  EXPECT_FALSE(HandleTable_close(table, h1));
  EXPECT_TRUE(HandleTable_close(table, h2));
  EXPECT_EQ(destroyed, std::vector<std::string>{"a"});
  EXPECT_EQ(HandleTable_clone(table, h2), 0u);
}

// Runs once with the entry's first handle closed first and once with a clone closed first. In both
// runs the value must survive until the third and last handle closes.
TEST_F(HandleTableTest, AnEntrysFirstHandleMayGoBeforeOrAfterItsClones) {
  for (bool first_goes_first : {true, false}) {
    destroyed.clear();
    Handle first = add(&a);
    Handle clone = HandleTable_clone(table, first);
    Handle later = HandleTable_clone(table, clone);
    ASSERT_NE(later, 0u);
    EXPECT_TRUE(HandleTable_close(table, first_goes_first ? first : clone));
    EXPECT_TRUE(HandleTable_close(table, later));
    EXPECT_TRUE(destroyed.empty());
    EXPECT_EQ(HandleTable_get(table, first_goes_first ? clone : first, kDevice), &a);
    EXPECT_TRUE(HandleTable_close(table, first_goes_first ? clone : first));
    EXPECT_EQ(destroyed, std::vector<std::string>{"a"}) << first_goes_first;
  }
}

// Names are unique among live entries. A duplicate is refused with 0 and leaves the existing entry
// as it was. Look-up by name matches only the whole name.
TEST_F(HandleTableTest, NamesAreUniqueAndReachable) {
  Handle h = add(&a, "dev");
  EXPECT_EQ(add(&b, "dev"), 0u);
  EXPECT_EQ(HandleTable_get(table, h, kDevice), &a);  // the live entry is untouched
  EXPECT_TRUE(HandleTable_contains(table, "dev"));
  EXPECT_FALSE(HandleTable_contains(table, "de"));
  EXPECT_FALSE(HandleTable_contains(table, ""));
  Handle r = HandleTable_cloneByName(table, "dev");
  EXPECT_EQ(HandleTable_get(table, r, kDevice), &a);
  EXPECT_EQ(HandleTable_cloneByName(table, ""), 0u);
  EXPECT_EQ(HandleTable_cloneByName(table, "none"), 0u);
  // An empty name is no name.
  EXPECT_NE(add(&b, ""), 0u);
  // A long name lives on the heap and goes with its entry.
  std::string long_name(120, 'n');
  // A name of 120 characters; closing its only handle frees the name, so the same name can be
  // mapped again.
  Handle l = add(&c, long_name.c_str());
  EXPECT_TRUE(HandleTable_contains(table, long_name.c_str()));
  EXPECT_TRUE(HandleTable_close(table, l));
  EXPECT_FALSE(HandleTable_contains(table, long_name.c_str()));
  EXPECT_NE(add(&c, long_name.c_str()), 0u);
}

// Closing by name destroys the value at once, although three handles were open. The name becomes
// free, and the remaining handles go stale.
TEST_F(HandleTableTest, CloseByNameDestroysAtOnceAndOldHandlesGoStale) {
  Handle h1 = add(&a, "dev");
  Handle h2 = HandleTable_clone(table, h1);
  Handle h3 = HandleTable_clone(table, h1);
  EXPECT_TRUE(HandleTable_closeByName(table, "dev"));
  EXPECT_EQ(destroyed, std::vector<std::string>{"a"});
  EXPECT_FALSE(HandleTable_contains(table, "dev"));
  EXPECT_FALSE(HandleTable_closeByName(table, "dev"));
  // The name is free again.
  Handle again = add(&b, "dev");
  EXPECT_NE(again, 0u);
  // Stale handles yield nothing and are dropped by the look-up.
  EXPECT_EQ(HandleTable_get(table, h1, kDevice), nullptr);
  EXPECT_FALSE(HandleTable_close(table, h1));
  // The failed clone drops the stale `h2`, which is why the close after it returns false.
  EXPECT_EQ(HandleTable_clone(table, h2), 0u);
  EXPECT_FALSE(HandleTable_close(table, h2));
  // Closing `h3` reports success but does not destroy a second time; `destroyed` still holds one
  // "a".
  EXPECT_TRUE(HandleTable_close(table, h3));  // the last one frees the entry
  EXPECT_EQ(destroyed, std::vector<std::string>{"a"});
  EXPECT_EQ(HandleTable_get(table, again, kDevice), &b);
}

// The entry with two clones is destroyed once. The list is sorted before comparing because the
// order of destruction is not fixed.
TEST_F(HandleTableTest, ClearDestroysEveryValueOnce) {
  Handle h = add(&a);
  HandleTable_clone(table, h);
  HandleTable_clone(table, h);
  add(&b, "b");
  add(&c);
  HandleTable_clear(table);
  std::sort(destroyed.begin(), destroyed.end());
  EXPECT_EQ(destroyed, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(HandleTable_get(table, h, kDevice), nullptr);
}

namespace {

/* A device whose destructor closes its applications by name, as the soft
 * module's device does; the applications close a container by handle. */
struct Parent {
  // The table the destructor calls back into.
  HandleTable *table;
  // Names the destructor closes with `closeByName`.
  std::vector<std::string> children;
  // Unnamed handle the destructor closes by id; 0 when there is none.
  Handle container = 0;
  // Log shared by every `Parent`, so the order of all destructions can be checked.
  std::vector<std::string> *log;
};

void destroyChild(void *value) { static_cast<Parent *>(value)->log->push_back("child"); }

// Destroying this value re-enters the table: it closes other entries by name and by handle before
// logging itself. The table must therefore accept calls from inside a destructor.
void destroyParent(void *value) {
  auto *p = static_cast<Parent *>(value);
  for (const std::string &name : p->children) HandleTable_closeByName(p->table, name.c_str());
  HandleTable_close(p->table, p->container);
  p->log->push_back("parent");
}

}  // namespace

// The close runs on a second thread. "parent" comes last because `destroyParent` logs only after
// its closes have destroyed the three children.
TEST_F(HandleTableTest, ADestructorThatClosesOtherHandlesDoesNotDeadlock) {
  std::vector<std::string> log;
  Parent child1{table, {}, 0, &log}, child2{table, {}, 0, &log}, box{table, {}, 0, &log};
  Parent dev{table, {"dev_app1", "dev_app2"}, 0, &log};
  ASSERT_NE(HandleTable_map(table, &child1, destroyChild, "dev_app1", kApp), 0u);
  ASSERT_NE(HandleTable_map(table, &child2, destroyChild, "dev_app2", kApp), 0u);
  dev.container = HandleTable_map(table, &box, destroyChild, nullptr, kApp);
  Handle d = HandleTable_map(table, &dev, destroyParent, "dev", kDevice);
  std::thread closer([&] { EXPECT_TRUE(HandleTable_close(table, d)); });
  closer.join();
  EXPECT_EQ(log, (std::vector<std::string>{"child", "child", "child", "parent"}));
  EXPECT_FALSE(HandleTable_contains(table, "dev_app1"));

  // The same from the table's tear-down.
  log.clear();
  // The second round goes through `clear`. `child1` may be destroyed by `clear` itself or by the
  // parent's `closeByName`, but it must be destroyed exactly once; sorting hides which happened
  // first.
  HandleTable_map(table, &child1, destroyChild, "dev_app1", kApp);
  HandleTable_map(table, &dev, destroyParent, "dev", kDevice);
  dev.children = {"dev_app1"};
  dev.container = 0;
  HandleTable_clear(table);
  std::sort(log.begin(), log.end());
  EXPECT_EQ(log, (std::vector<std::string>{"child", "parent"}));
}

// Eight threads map, look up and close 200 values each at the same time. A null destructor is
// accepted.
TEST_F(HandleTableTest, ManyThreadsIssueLookUpAndClose) {
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; t++) {
    threads.emplace_back([&, t] {
      std::vector<std::string> values(200, std::to_string(t));
      for (std::string &v : values) {
        Handle h = HandleTable_map(table, &v, nullptr, nullptr, kDevice);
        if (h == 0 || HandleTable_get(table, h, kDevice) != &v || !HandleTable_close(table, h)) failures++;
      }
    });
  }
  for (std::thread &t : threads) t.join();
  EXPECT_EQ(failures, 0);
}

// A hold gives the value without creating a new handle. A failed acquire writes null to the out
// parameter.
TEST_F(HandleTableTest, AHoldGivesTheValueOfItsKindAndDrawsNoId) {
  Handle h = add(&a, nullptr, kApp);
  ASSERT_EQ(h, 4u);
  void *value = &b;
  EXPECT_EQ(HandleTable_acquire(table, h, kDevice, &value), nullptr);  // another kind
  EXPECT_EQ(value, nullptr);
  value = &b;
  EXPECT_EQ(HandleTable_acquire(table, 8, kApp, &value), nullptr);  // not open
  EXPECT_EQ(value, nullptr);
  // `h + 1` is 5, which has the same id as 4 because the low bits are ignored.
  HandleHold *hold = HandleTable_acquire(table, h + 1, kApp, &value);  // low bits ignored
  ASSERT_NE(hold, nullptr);
  EXPECT_EQ(value, &a);
  // The next id is still 2, so the hold consumed none.
  EXPECT_EQ(add(&b), 8u);  // the hold took no id
  HandleTable_release(table, hold);
  // Releasing a null hold is accepted and does nothing.
  HandleTable_release(table, nullptr);
  EXPECT_TRUE(destroyed.empty());
  EXPECT_EQ(HandleTable_get(table, h, kApp), &a);
  EXPECT_TRUE(HandleTable_close(table, h));
  EXPECT_EQ(destroyed, std::vector<std::string>{"a"});
}

// For each of the three ways to close, two holds keep the value alive. New look-ups and acquires
// fail at once, and only the second release destroys the value.
TEST_F(HandleTableTest, AHeldValueOutlivesEveryCloseUntilItsLastRelease) {
  enum class Close { kById, kByName, kClear };
  for (Close how : {Close::kById, Close::kByName, Close::kClear}) {
    SCOPED_TRACE(static_cast<int>(how));
    destroyed.clear();
    Handle h = add(&a, "held");
    Handle clone = HandleTable_clone(table, h);
    HandleHold *first = HandleTable_acquire(table, h, kDevice, nullptr);
    HandleHold *second = HandleTable_acquire(table, clone, kDevice, nullptr);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    switch (how) {
      case Close::kById:
        EXPECT_TRUE(HandleTable_close(table, h));
        EXPECT_TRUE(HandleTable_close(table, clone));
        break;
      case Close::kByName:
        EXPECT_TRUE(HandleTable_closeByName(table, "held"));
        EXPECT_FALSE(HandleTable_contains(table, "held"));  // the name goes at once
        break;
      case Close::kClear: HandleTable_clear(table); break;
    }
    EXPECT_EQ(HandleTable_get(table, h, kDevice), nullptr);
    EXPECT_EQ(HandleTable_acquire(table, clone, kDevice, nullptr), nullptr);
    HandleTable_release(table, first);
    EXPECT_TRUE(destroyed.empty());
    HandleTable_release(table, second);
    EXPECT_EQ(destroyed, std::vector<std::string>{"a"});
    // Nothing of the entry is left: its name can be taken again.
    Handle again = add(&b, "held");
    EXPECT_NE(again, 0u);
    EXPECT_TRUE(HandleTable_close(table, again));
  }
}

namespace {

/* A destructor that needs the table from another thread: it would never
 * return if the destroying thread still held the table's lock. */
HandleTable *g_lockProbeTable;
bool g_lockProbeRan;

// Joins a thread that maps and closes a value in the same table. If the calling thread still held
// the table's lock, that thread would block and this join would never return.
void destroyWhileAnotherThreadUsesTheTable(void *) {
  std::thread other([] {
    static int value;
    Handle h = HandleTable_map(g_lockProbeTable, &value, nullptr, nullptr, kDevice);
    g_lockProbeRan = h != 0 && HandleTable_close(g_lockProbeTable, h);
  });
  other.join();
}

}  // namespace

// The close drops the last handle while a hold remains, so the close does not destroy. The release
// runs the destructor, and the probe shows it ran without the lock held.
TEST_F(HandleTableTest, TheLastReleaseDestroysOutsideTheLock) {
  g_lockProbeTable = table;
  g_lockProbeRan = false;
  static int value;
  Handle h = HandleTable_map(table, &value, destroyWhileAnotherThreadUsesTheTable, nullptr, kDevice);
  HandleHold *hold = HandleTable_acquire(table, h, kDevice, nullptr);
  ASSERT_NE(hold, nullptr);
  EXPECT_TRUE(HandleTable_close(table, h));
  EXPECT_FALSE(g_lockProbeRan);
  HandleTable_release(table, hold);
  EXPECT_TRUE(g_lockProbeRan);
}

namespace {

/* A value that its holders write into; its destructor counts itself and
 * notes whether anyone still held it. */
struct Shared {
  // Count of threads currently inside their hold; the destructor reads it.
  std::atomic<int> *holders;
  unsigned char bytes[64];
};

std::atomic<int> g_sharedDestroyed;
std::atomic<int> g_destroyedWhileHeld;

// A non-zero `holders` count at destruction would mean the value went while in use; that case is
// counted.
void destroyShared(void *value) {
  auto *shared = static_cast<Shared *>(value);
  if (shared->holders->load() != 0) g_destroyedWhileHeld++;
  g_sharedDestroyed++;
  delete shared;
}

}  // namespace

// Four threads keep acquiring and writing while the main thread closes after 200 holds. The value
// must be destroyed exactly once, and never while held.
TEST_F(HandleTableTest, HoldersRacingACloseNeverSeeTheValueGo) {
  constexpr int kThreads = 4;
  constexpr int kHoldsBeforeClose = 200;
  g_sharedDestroyed = 0;
  g_destroyedWhileHeld = 0;
  std::atomic<int> holders{0};
  std::atomic<int> holdsTaken{0};
  Handle h = HandleTable_map(table, new Shared{&holders, {}}, destroyShared, nullptr, kDevice);
  ASSERT_NE(h, 0u);

  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([&, t] {
      for (;;) {
        void *value = nullptr;
        HandleHold *hold = HandleTable_acquire(table, h, kDevice, &value);
        // Once the close has taken effect, acquires fail and the thread ends.
        if (hold == nullptr) return;
        holders++;
        auto *shared = static_cast<Shared *>(value);
        for (unsigned char &byte : shared->bytes) byte = static_cast<unsigned char>(byte + t);
        holders--;
        holdsTaken++;
        HandleTable_release(table, hold);
      }
    });
  }
  while (holdsTaken.load() < kHoldsBeforeClose) std::this_thread::yield();
  EXPECT_TRUE(HandleTable_close(table, h));
  // The handle is already gone, so a second close fails.
  EXPECT_FALSE(HandleTable_close(table, h));
  for (std::thread &t : threads) t.join();
  EXPECT_EQ(g_sharedDestroyed, 1);
  EXPECT_EQ(g_destroyedWhileHeld, 0);
}

// The `Handle_` calls work on one table belonging to the library, using kind 7.
TEST(LibraryHandles, TheLibrarysTableServesHandleCalls) {
  static int value = 5;
  Handle h = Handle_new(&value, nullptr, "library-table", 7);
  ASSERT_NE(h, 0u);
  EXPECT_EQ(Handle_value(h, 7), &value);
  EXPECT_EQ(Handle_value(h, 6), nullptr);
  HandleKind kind = 0;
  EXPECT_EQ(Handle_valueAny(h, &kind), &value);
  EXPECT_EQ(kind, 7u);
  EXPECT_TRUE(Handle_hasName("library-table"));
  Handle r = Handle_refName("library-table");
  Handle r2 = Handle_ref(r);
  EXPECT_NE(r2, 0u);
  EXPECT_TRUE(Handle_closeName("library-table"));
  EXPECT_EQ(Handle_value(r, 7), nullptr);
  EXPECT_TRUE(Handle_close(h));
  // `r` was dropped by the failed look-up of `Handle_value` above, so this close fails.
  EXPECT_FALSE(Handle_close(r));  // dropped by the look-up above
  EXPECT_TRUE(Handle_close(r2));

  Handle k = Handle_new(&value, nullptr, nullptr, 7);
  void *held = nullptr;
  HandleHold *hold = Handle_acquire(k, 7, &held);
  EXPECT_EQ(held, &value);
  // Closing `k` does not destroy while `hold` is out; after the release, the handle cannot be
  // acquired again.
  EXPECT_TRUE(Handle_close(k));
  Handle_release(hold);
  EXPECT_EQ(Handle_acquire(k, 7, &held), nullptr);
  // Empties the library's table.
  Handle_closeAll();
}

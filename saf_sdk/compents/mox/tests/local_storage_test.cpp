// Per-thread slots and the per-thread error code.
#include <pthread.h>

#include <latch>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "mox/common/lang/local_storage.h"
#include "mox/common/lang/thread_local.h"
#include "mox/common/util/memory.h"
#include "mox/mox.h"

TEST(ErrorCode, NewThreadStartsAtZeroAndThreadsDoNotShareIt) {
  *_usr_err() = 0x0A000010;
  struct Seen {
    int32_t initial = -1, after = -1;
  } seen[2];
  std::latch both_set(2);
  auto body = [&](int i) {
    seen[i].initial = *_usr_err();
    *_usr_err() = 100 + i;
    // The latch makes sure the other thread's store has happened before this thread reads again,
    // so a shared slot would show the other thread's value.
    both_set.arrive_and_wait();  // both threads have stored before either reads again
    seen[i].after = *_usr_err();
  };
  std::thread a(body, 0), b(body, 1);
  a.join();
  b.join();
  for (int i = 0; i < 2; i++) {
    EXPECT_EQ(seen[i].initial, 0);
    EXPECT_EQ(seen[i].after, 100 + i);
  }
  EXPECT_EQ(*_usr_err(), 0x0A000010);
}

TEST(ErrorCode, SurvivesGrowthOfTheThreadsTable) {
  std::thread([] {
    *_usr_err() = 7;
    // Slot 5000 is far past the starting capacity of 64, so the thread's table must grow. The
    // error code set before that must survive the growth.
    ASSERT_TRUE(Local_set0(5000, nullptr, nullptr));
    EXPECT_EQ(*_usr_err(), 7);
  }).join();
}

TEST(LocalStorage, ReadingBeyondTheCapacityGrowsByDoublingAndZeroes) {
  LocalStorage *s = LocalStorage_new();
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->capacity, 64u);
  LocalEntry *e = LocalStorage_get(s, 200);
  ASSERT_NE(e, nullptr);
  // 200 is beyond 64 and 128, so doubling twice gives 256. The new entries are zeroed.
  EXPECT_EQ(s->capacity, 256u);
  EXPECT_EQ(e->data, nullptr);
  EXPECT_EQ(e->destructor, nullptr);
  LocalStorage_free(s);
}

namespace {
std::vector<std::string> g_order;
void recordA(void *p) { g_order.push_back(static_cast<const char *>(p)); }
}  // namespace

TEST(LocalStorage, FreeDestroysUserSlotsBeforeReservedEachAscending) {
  g_order.clear();
  LocalStorage *s = LocalStorage_new();
  ASSERT_NE(s, nullptr);
  ASSERT_TRUE(LocalStorage_set(s, 3, const_cast<char *>("r3"), recordA));
  ASSERT_TRUE(LocalStorage_set(s, 100, const_cast<char *>("u100"), recordA));
  ASSERT_TRUE(LocalStorage_set(s, 9, const_cast<char *>("u9"), recordA));
  ASSERT_TRUE(LocalStorage_set(s, 0, const_cast<char *>("r0"), recordA));
  ASSERT_TRUE(LocalStorage_set(s, 12, const_cast<char *>("none"), nullptr));
  LocalStorage_free(s);
  // The expected order counts slots 0 and 3 as reserved and 9 and 100 as user slots. The user
  // slots go first, each group in ascending order. Slot 12 has no destructor, so nothing is
  // recorded for it.
  EXPECT_EQ(g_order, (std::vector<std::string>{"u9", "u100", "r0", "r3"}));
}

namespace {
int g_freed = 0;
void countFree(void *) { g_freed++; }
}  // namespace

TEST(LocalStorage, ThreadEndRunsItsSlotDestructors) {
  g_freed = 0;
  int32_t id = Local_new();
  ASSERT_GE(id, 0);
  std::thread([id] {
    ASSERT_TRUE(Local_set(id, &g_freed, countFree));
    // Two destructors are due at thread end: one for the new id, one for the reserved path slot.
    ASSERT_TRUE(Local_set0(LOCAL_SLOT_PATH, &g_freed, countFree));
    EXPECT_EQ(Local_get(id), &g_freed);
  }).join();
  EXPECT_EQ(g_freed, 2);
  EXPECT_EQ(Local_get(id), nullptr);  // this thread never stored there
  Local_free(id);
}

TEST(LocalIds, FreedIdsComeBackLastInFirstOut) {
  std::vector<int32_t> ids;
  for (int i = 0; i < 8; i++) ids.push_back(Local_new());
  for (int32_t id : ids) ASSERT_GE(id, 0);
  int32_t five = ids[5], seven = ids[7];
  Local_free(five);
  Local_free(seven);
  // Freed ids come back last freed first: 7, then 5.
  EXPECT_EQ(Local_new(), seven);
  EXPECT_EQ(Local_new(), five);
  int32_t fresh = Local_new();
  EXPECT_GT(fresh, ids.back());
  // An id never issued is not taken back.
  Local_free(fresh + 1000);
  // Freeing an id that was never issued is ignored, so the next id is the next fresh one.
  EXPECT_EQ(Local_new(), fresh + 1);
}

TEST(MoxInit, UnknownKeyOnlyPrints) {
  testing::internal::CaptureStdout();
  Mox_init(9);
  // The message is printed as is, with no newline. The shared mutex and handle table are still
  // expected to exist afterwards.
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "invalid mox init key 9, should not happened");
  EXPECT_NE(__mox_mutex, nullptr);
  EXPECT_NE(__mox_handle_table, nullptr);
}

TEST(PostExit, RefusesNull) { EXPECT_FALSE(postExit(0, nullptr)); }

TEST(MoxInit, AnObjectThatCannotBeMadeIsReportedOnceAndGivenUp) {
  // With every thread key of the process taken, the library's key cannot be
  // made again: Mox_init must give up (not spin) and say so once, and the
  // error code must still be usable.
  const int64_t kept = __mox_key;
  std::vector<pthread_key_t> taken;
  pthread_key_t key;
  while (pthread_key_create(&key, nullptr) == 0) taken.push_back(key);
  // -1 makes Mox_init try to create the key again. The saved value is put back at the end.
  __mox_key = -1;
  testing::internal::CaptureStderr();
  testing::internal::CaptureStdout();
  Mox_init(MOX_INIT_KEY);
  EXPECT_EQ(__mox_key, -1);
  // A second init must neither spin nor report again. The search below checks that the line
  // appears only once.
  Mox_init(MOX_INIT_KEY);
  int32_t *err = _usr_err();  // creates nothing, falls back
  ASSERT_NE(err, nullptr);
  *err = 0x0A000003;
  EXPECT_EQ(*_usr_err(), 0x0A000003);
  testing::internal::GetCapturedStdout();
  std::string report = testing::internal::GetCapturedStderr();
  __mox_key = kept;
  // The saved key is restored and the taken keys are released, so later tests can create keys
  // again.
  for (pthread_key_t k : taken) pthread_key_delete(k);
  const std::string line = "cannot create the library's thread key";
  size_t first = report.find(line);
  ASSERT_NE(first, std::string::npos) << report;
  EXPECT_EQ(report.find(line, first + 1), std::string::npos) << "reported more than once: " << report;
}

namespace {

/* A Pool that has no memory to give. */
void *noAlloc(Pool *, uint32_t) { return nullptr; }
void noFree(Pool *, void *) {}
void *noRealloc(Pool *, void *, uint32_t) { return nullptr; }
void *noCalloc(Pool *, uint32_t, uint32_t) { return nullptr; }
void *noAlign(Pool *, uint32_t, uint32_t) { return nullptr; }
// Every allocating slot returns null and the free slots do nothing, so the global pool can give no
// memory at all.
const PoolVt kEmptyPoolVt = {noAlloc, noFree, noRealloc, noCalloc, noAlign, noFree};
Pool g_empty_pool = {&kEmptyPoolVt};

}  // namespace

TEST(ErrorCode, StaysUsableWhenTheThreadsStorageCannotBeMade) {
  // A new thread has no storage yet, so it must try to create it from the empty pool.
  std::thread([] {
    Pool *previous = Pool_setGlobal(&g_empty_pool);
    testing::internal::CaptureStderr();
    testing::internal::CaptureStdout();
    EXPECT_EQ(Local_storage(), nullptr);
    EXPECT_EQ(Local_get0(1), nullptr);
    EXPECT_FALSE(Local_set0(9, nullptr, nullptr));
    int32_t *err = _usr_err();
    ASSERT_NE(err, nullptr);
    *err = 0x0A000002;
    EXPECT_EQ(*_usr_err(), 0x0A000002);
    // The previous pool is restored before the thread ends and before the rest of the tests run.
    Pool_setGlobal(previous);
    testing::internal::GetCapturedStdout();
    testing::internal::GetCapturedStderr();  // the "obj != NULL" records, if the logger had memory
  }).join();
}

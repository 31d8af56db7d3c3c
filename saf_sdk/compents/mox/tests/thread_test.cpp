// Threads, recursive mutexes, condition variables with deadlines, clocks, ids.
#include <unistd.h>

#include <cerrno>
#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "mox/common/lang/thread.h"

namespace {

/* A Runnable that runs a callable. */
template <typename F>
struct Task {
  // base comes first, so the Runnable address handed to Thread_create is also the Task address
  // that run casts its argument back to.
  Runnable base;
  F body;
  static void run(void *self) { static_cast<Task *>(self)->body(); }
  // Each instantiation of Task gets one table, holding only run.
  static constexpr RunnableVt vt = {run};
  explicit Task(F f) : base{&vt}, body(f) {}
};

template <typename F>
Thread start(Task<F> &task) {
  // Only the address of task.base is handed over, so each test keeps its Task in scope until the
  // thread is joined.
  return Thread_create(&task.base);
}

int64_t elapsedMillis(int64_t since) { return currentMillis() - since; }

}  // namespace

TEST(MutexTest, RecursiveOnOneThreadExclusiveToOthers) {
  Mutex *m = Mutex_new();
  ASSERT_NE(m, nullptr);
  ASSERT_TRUE(Mutex_lock(m));
  ASSERT_TRUE(Mutex_lock(m));
  // The probe runs on another thread, because a tryLock on the owning thread would succeed
  // recursively.
  auto other_try = [m] {
    bool got = false;
    std::thread([&] {
      got = Mutex_tryLock(m);
      if (got) Mutex_unlock(m);
    }).join();
    return got;
  };
  EXPECT_FALSE(other_try());
  ASSERT_TRUE(Mutex_unlock(m));
  // The mutex was locked twice, so one unlock still leaves it held; only the second unlock frees
  // it for the other thread.
  EXPECT_FALSE(other_try());
  ASSERT_TRUE(Mutex_unlock(m));
  EXPECT_TRUE(other_try());
  EXPECT_TRUE(Mutex_delete(m));
}

TEST(MutexTest, NullArgumentsFail) {
  EXPECT_FALSE(Mutex_lock(nullptr));
  EXPECT_FALSE(Mutex_unlock(nullptr));
  EXPECT_FALSE(Mutex_tryLock(nullptr));
  EXPECT_FALSE(Mutex_timedLock(nullptr, 1));
  EXPECT_FALSE(Mutex_delete(nullptr));
  EXPECT_FALSE(Cond_wait(nullptr, nullptr));
  EXPECT_FALSE(Cond_signal(nullptr));
  EXPECT_FALSE(Cond_delete(nullptr));
}

TEST(MutexTest, TimedLockGivesUpAfterTheTimeOutWithBusy) {
  Mutex *m = Mutex_new();
  std::atomic<bool> held{false}, release{false};
  std::thread holder([&] {
    Mutex_lock(m);
    held = true;
    while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    Mutex_unlock(m);
  });
  while (!held) std::this_thread::yield();
  int64_t t0 = currentMillis();
  errno = 0;
  // The holder never lets go, so the attempt fails once its 30 ms are up and sets errno to EBUSY.
  EXPECT_FALSE(Mutex_timedLock(m, 30));
  EXPECT_EQ(errno, EBUSY);
  EXPECT_GE(elapsedMillis(t0), 30);
  // Released while waiting: the lock is taken.
  std::thread releaser([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    release = true;
  });
  // The holder releases after about 20 ms, well inside 5000, so this wait ends by taking the lock.
  EXPECT_TRUE(Mutex_timedLock(m, 5000));
  Mutex_unlock(m);
  releaser.join();
  holder.join();
  Mutex_delete(m);
}

TEST(CondTest, WaitForTimesOutOrWakesOnSignal) {
  Mutex *m = Mutex_new();
  Cond *c = Cond_new();
  ASSERT_NE(c, nullptr);
  Mutex_lock(m);
  int64_t t0 = currentMillis();
  errno = 0;
  // Nothing signals, so the wait ends at its 100 ms deadline with ETIMEDOUT; the bound of 99
  // allows for millisecond rounding.
  EXPECT_FALSE(Cond_waitFor(m, c, 100));
  EXPECT_EQ(errno, ETIMEDOUT);
  EXPECT_GE(elapsedMillis(t0), 99);

  bool flag = false;
  std::thread signaller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    Mutex_lock(m);
    flag = true;
    Cond_signal(c);
    Mutex_unlock(m);
  });
  t0 = currentMillis();
  bool woken = false;
  // The loop rechecks the flag under m after every wakeup and stops if a wait fails. Finishing
  // well under 5000 ms shows that the signal woke it, not the 10000 ms deadline.
  while (!flag && (woken = Cond_waitFor(m, c, 10000))) {
  }
  EXPECT_TRUE(flag);
  EXPECT_LT(elapsedMillis(t0), 5000);
  Mutex_unlock(m);
  signaller.join();
  // A broadcast with no waiters still succeeds.
  EXPECT_TRUE(Cond_broadcast(c));
  EXPECT_TRUE(Cond_delete(c));
  Mutex_delete(m);
}

TEST(ThreadTest, FinishedThreadIsSeenAsEnded) {
  std::atomic<bool> go{false};
  Task task([&] {
    while (!go) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  });
  Thread t = start(task);
  ASSERT_NE(t, THREAD_NONE);
  EXPECT_EQ(Thread_alive(t), 1);
  go = true;
  // glibc keeps answering "exists" for a finished, unjoined thread; ours ends.
  int64_t t0 = currentMillis();
  while (Thread_alive(t) == 1 && elapsedMillis(t0) < 5000) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(Thread_alive(t), 0);
  EXPECT_TRUE(Thread_join(t));
}

TEST(ThreadTest, Join2ReturnsOnceTheThreadEndsOrAtTheTimeOut) {
  Task quick([] { std::this_thread::sleep_for(std::chrono::milliseconds(50)); });
  Thread t = start(quick);
  int64_t t0 = currentMillis();
  // Join2 gives 1 once the thread ends. Finishing under 2500 ms shows that it returned with the
  // thread, not at its 5000 ms time-out.
  EXPECT_EQ(Thread_join2(t, 5000), 1);
  EXPECT_LT(elapsedMillis(t0), 2500);

  std::atomic<bool> stop{false};
  Task slow([&] {
    while (!stop) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  });
  Thread s = start(slow);
  t0 = currentMillis();
  // Join2 gives 0 at its time-out while the thread runs on, and Thread_join can still join it
  // later.
  EXPECT_EQ(Thread_join2(s, 100), 0);
  EXPECT_GE(elapsedMillis(t0), 100);
  stop = true;
  EXPECT_TRUE(Thread_join(s));
}

TEST(ThreadTest, TimedJoinJoinsAnEndedThreadAndLeavesARunningOneToItsOwner) {
  Task quick([] {});
  Thread t = start(quick);
  EXPECT_EQ(Thread_timedJoin(t, 5000), 1);

  std::atomic<bool> stop{false};
  Task slow([&] {
    while (!stop) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  });
  Thread s = start(slow);
  int64_t t0 = currentMillis();
  // timedJoin gives 0 at its time-out, and the thread is still reported alive.
  EXPECT_EQ(Thread_timedJoin(s, 100), 0);
  EXPECT_GE(elapsedMillis(t0), 99);
  EXPECT_EQ(Thread_alive(s), 1);
  stop = true;
  // Still joinable after the time-out: the record was not released.
  EXPECT_EQ(Thread_timedJoin(s, 10000), 1);
}

// THREAD_NONE gets distinct answers: alive and timedJoin give -1, join2 gives 0, and join and
// detach give false.
TEST(ThreadTest, NoThreadIsRefused) {
  EXPECT_EQ(Thread_alive(THREAD_NONE), -1);
  EXPECT_EQ(Thread_join2(THREAD_NONE, 10), 0);
  EXPECT_EQ(Thread_timedJoin(THREAD_NONE, 10), -1);
  EXPECT_FALSE(Thread_join(THREAD_NONE));
  EXPECT_FALSE(Thread_detach(THREAD_NONE));
  EXPECT_EQ(Thread_create(nullptr), THREAD_NONE);
}

TEST(ThreadTest, CurrentAndIds) {
  Thread self = Thread_current();
  EXPECT_EQ(Thread_current(), self);
  EXPECT_EQ(Thread_alive(self), 1);
  Thread inner = nullptr;
  uint64_t inner_id = 0;
  Task task([&] {
    inner = Thread_current();
    inner_id = Thread_currentId();
  });
  Thread t = start(task);
  ASSERT_TRUE(Thread_join(t));
  // The handle a thread sees for itself is the one Thread_create returned to its starter.
  EXPECT_EQ(inner, t);
  EXPECT_NE(inner_id, Thread_currentId());
  EXPECT_EQ(Process_currentId(), static_cast<uint64_t>(getpid()));
}

TEST(Clock, MillisNanosAndTimeOfDayAgree) {
  MoxTimeval tv;
  ASSERT_EQ(_gettimeofday(&tv, nullptr), 0);
  int64_t ms = currentMillis();
  int64_t ns = nanos();
  // The clocks only need to agree within a second.
  EXPECT_NEAR(static_cast<double>(ms), static_cast<double>(tv.tv_sec * 1000 + tv.tv_usec / 1000), 1000.0);
  EXPECT_NEAR(static_cast<double>(ns / 1000000), static_cast<double>(ms), 1000.0);
  int64_t t0 = nanos();
  EXPECT_EQ(msleep(20), 0);
  // msleep returns 0 and lasts at least 20 ms as measured by nanos.
  EXPECT_GE(nanos() - t0, 20 * 1000000LL);
}

namespace {
int64_t g_fake_now = 0;
int g_fake_calls_left = 0;
// With g_fake_calls_left at 3, the first two reads return g_fake_now unchanged. The third read
// takes the count to 0 and advances by 1 ms, then the clock stays put.
int64_t fakeClock() {
  // Once armed, the clock stands still for that many reads, then moves on.
  if (g_fake_calls_left > 0 && --g_fake_calls_left == 0) g_fake_now++;
  return g_fake_now;
}
}  // namespace

TEST(Snowflake, SequenceWithinOneMillisecondAndEpoch) {
  g_fake_now = 1728628057000LL;  // the epoch itself
  uint64_t first = Snowflake_nextAt(fakeClock);
  // The milliseconds since the epoch sit above bit 22, so at the epoch they are 0. The sequence in
  // the low 12 bits starts at 1, and the 10 bits between them must be nonzero.
  EXPECT_EQ(first >> 22, 0u);
  EXPECT_EQ(first & 0xFFF, 1u);
  EXPECT_NE((first >> 12) & 0x3FF, 0u);
  uint64_t second = Snowflake_nextAt(fakeClock);
  EXPECT_EQ(second & 0xFFF, 2u);
  EXPECT_EQ(second >> 12, first >> 12);

  // The 4096th id of a millisecond waits for the next one and restarts at 1.
  g_fake_now = 1728628058000LL;
  uint64_t id = Snowflake_nextAt(fakeClock);
  // Ids 2 to 4095 use up the sequence within this one fake millisecond.
  for (int i = 2; i <= 4095; i++) id = Snowflake_nextAt(fakeClock);
  EXPECT_EQ(id & 0xFFF, 4095u);
  g_fake_calls_left = 3;
  // With the sequence used up, the call reads the clock until it moves. The clock moves on its
  // third read, to 1728628058001, which gives sequence 1.
  id = Snowflake_nextAt(fakeClock);
  EXPECT_EQ(id & 0xFFF, 1u);
  // 1728628058001 - 1728628057000 = 1001 milliseconds since the epoch.
  EXPECT_EQ(id >> 22, static_cast<uint64_t>(1728628058001LL - 1728628057000LL));

  // A clock that went back gives 0.
  g_fake_now -= 5;
  EXPECT_EQ(Snowflake_nextAt(fakeClock), 0u);
  // Snowflake_next uses the real clock, which is later than the fake times, and still yields an
  // id.
  EXPECT_NE(Snowflake_next(), 0u);
}

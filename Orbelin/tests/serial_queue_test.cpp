// The worker queue: one named thread, jobs in order, and stopping with an
// idle or a busy worker.
#include "SerialQueue.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <future>
#include <mutex>
#include <set>
#include <vector>

namespace orbelin {
namespace {

TEST(SerialQueue, RunsJobsInOrderOnOneThreadNamedForTheWorker) {
  std::mutex lock;
  std::vector<int> ran;
  std::set<std::thread::id> threads;
  std::string name;
  // Set by a job queued after the other 50: since jobs run in order, waiting on it means all 50
  // have already run.
  std::promise<void> last;
  {
    // The queue is destroyed at the end of this block, so the checks below read ran, threads and
    // name without taking the lock.
    SerialQueue queue;
    for (int i = 0; i < 50; ++i) {
      queue.async([&, i] {
        std::lock_guard guard(lock);
        ran.push_back(i);
        threads.insert(std::this_thread::get_id());
        // Thread names for pthread_getname_np fit in 16 bytes with the terminator, and
        // "orbelin.worker" needs 15.
        char buffer[16] = {};
        pthread_getname_np(pthread_self(), buffer, sizeof buffer);
        name = buffer;
      });
    }
    queue.async([&] { last.set_value(); });
    last.get_future().wait();
  }
  ASSERT_EQ(ran.size(), 50u);
  for (int i = 0; i < 50; ++i) EXPECT_EQ(ran[i], i);
  EXPECT_EQ(threads.size(), 1u);
  // The jobs ran on a thread other than the test's.
  EXPECT_NE(*threads.begin(), std::this_thread::get_id());
  EXPECT_EQ(name, "orbelin.worker");
}

TEST(SerialQueue, StopJoinsAnIdleWorkerAndDropsLaterJobs) {
  SerialQueue queue;
  std::promise<void> done;
  queue.async([&] { done.set_value(); });
  // Waiting here leaves the worker idle when stop() is called.
  done.get_future().wait();
  EXPECT_TRUE(queue.stop(std::chrono::seconds(2)));
  bool ran = false;
  queue.async([&] { ran = true; });
  EXPECT_FALSE(ran);
}

TEST(SerialQueue, StopGivesUpOnABusyWorkerAfterItsLimit) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> started;
  bool queuedRan = false;
  {
    SerialQueue queue;
    queue.async([&] {
      started.set_value();
      released.wait();
    });
    queue.async([&] { queuedRan = true; });  // still queued when stop() runs
    // After this wait the first job is running and blocked on released, so stop() meets a busy
    // worker.
    started.get_future().wait();
    EXPECT_FALSE(queue.stop(std::chrono::milliseconds(50)));
    release.set_value();  // the destructor then joins the finished thread
  }
  // The job queued before stop() was dropped, not run by the worker once it was released.
  EXPECT_FALSE(queuedRan);
}

}  // namespace
}  // namespace orbelin

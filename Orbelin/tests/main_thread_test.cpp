// The main thread's job queue: order, waiting from another thread, and
// closing while a worker waits.
#include "MainThread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>
#include <vector>

namespace orbelin {
namespace {

// Drains only when the test says so, on the test's thread (its main thread).
class ManualMainThread final : public MainThread {
 public:
  // The delay is ignored and the job is queued at once, so a delayed job runs on the next
  // runPending like any other.
  void postAfter(std::chrono::milliseconds, Job job) override { post(std::move(job)); }
  // Exposes the protected drain, so the test chooses when queued jobs run and on which thread (its
  // own).
  void runPending() { drain(); }
  int wakes() const { return wakes_; }
  using MainThread::closed;

 protected:
  // Counts wakes instead of signalling a loop; tests spin on this count to learn that a post from
  // another thread has reached the queue.
  void wake() override { ++wakes_; }

 private:
  // Atomic because workers call wake while the test thread reads the count.
  std::atomic<int> wakes_{0};
};

TEST(MainThreadQueue, RunsJobsInPostingOrderFromEveryThread) {
  ManualMainThread main;
  std::vector<int> ran;
  main.post([&] { ran.push_back(1); });
  std::thread([&] {
    main.post([&] { ran.push_back(2); });
    main.post([&] { ran.push_back(3); });
  }).join();
  main.post([&] { ran.push_back(4); });
  EXPECT_TRUE(ran.empty());
  // Only at least one wake is required, so the test does not fix how many wakes each post causes.
  EXPECT_GE(main.wakes(), 1);
  main.runPending();
  EXPECT_EQ(ran, (std::vector<int>{1, 2, 3, 4}));
}

// Job 1 posts job 3 during the drain, and the first drain still gives {1, 2}: a drain runs only
// the jobs queued when it began.
TEST(MainThreadQueue, JobsPostedWhileDrainingWaitForTheNextDrain) {
  ManualMainThread main;
  std::vector<int> ran;
  main.post([&] {
    ran.push_back(1);
    main.post([&] { ran.push_back(3); });
  });
  main.post([&] { ran.push_back(2); });
  main.runPending();
  EXPECT_EQ(ran, (std::vector<int>{1, 2}));
  main.runPending();
  EXPECT_EQ(ran, (std::vector<int>{1, 2, 3}));
}

TEST(MainThreadQueue, PostAndWaitRunsOnTheMainThreadBehindEarlierPosts) {
  ManualMainThread main;
  std::vector<int> ran;
  main.post([&] { ran.push_back(1); });
  std::thread::id ranOn;
  auto waited = std::async(std::launch::async, [&] {
    return main.postAndWait([&] {
      ran.push_back(2);
      ranOn = std::this_thread::get_id();
    });
  });
  // The waiting post is queued once the worker has woken the main thread.
  while (main.wakes() < 2) std::this_thread::yield();
  // A zero wait reporting timeout shows the worker is still blocked before any drain.
  EXPECT_EQ(waited.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  main.runPending();
  EXPECT_TRUE(waited.get());
  EXPECT_EQ(ran, (std::vector<int>{1, 2}));
  // The job ran on the test's thread, the one that drained, not on the worker.
  EXPECT_EQ(ranOn, std::this_thread::get_id());
}

// Queuing here and waiting would never end, because only this thread drains; the job therefore has
// to run before postAndWait returns.
TEST(MainThreadQueue, PostAndWaitOnTheMainThreadRunsInline) {
  ManualMainThread main;
  bool ran = false;
  EXPECT_TRUE(main.postAndWait([&] { ran = true; }));
  EXPECT_TRUE(ran);
}

TEST(MainThreadQueue, ClosingReleasesAWaitingWorkerAndDropsEveryJob) {
  ManualMainThread main;
  bool ran = false;
  main.post([&] { ran = true; });
  auto waited = std::async(std::launch::async, [&] { return main.postAndWait([&] { ran = true; }); });
  while (main.wakes() < 2) std::this_thread::yield();
  // Closing must release the worker, since nothing will ever drain its job.
  main.close();
  EXPECT_FALSE(waited.get());  // returns although no drain ever runs again
  EXPECT_TRUE(main.closed());

  main.post([&] { ran = true; });
  EXPECT_FALSE(std::async(std::launch::async, [&] { return main.postAndWait([&] { ran = true; }); }).get());
  EXPECT_FALSE(main.postAndWait([&] { ran = true; }));
  // Nothing runs, not even the job posted before close, so ran stays false.
  main.runPending();
  EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace orbelin

// The main thread's job queue. Any thread posts jobs; the main thread runs
// them one by one in the order they were posted. A worker may also post a job
// and wait for it (a look-up in state only the main thread may touch).
//
// The queue itself is platform-free; a platform subclass says how the main
// thread is woken (wake) and how a delay is timed (postAfter), and calls
// drain() on the main thread.
//
// At shutdown close() turns the queue off: jobs still queued are dropped,
// later posts are dropped, and every postAndWait, waiting or new, returns
// false at once. A worker blocked in postAndWait is thus never left waiting
// for a main loop that no longer runs.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace orbelin {

class MainThread {
 public:
  using Job = std::function<void()>;

  MainThread(const MainThread&) = delete;
  MainThread& operator=(const MainThread&) = delete;
  virtual ~MainThread() = default;

  // Queues job behind every job posted before it.
  void post(Job job);

  // Runs job on the main thread and returns once it has run (true), or at
  // once when the queue is closed or closes while waiting (false: job did not
  // run). Called on the main thread it runs job inline.
  bool postAndWait(Job job);

  // Queues job on the main thread once delay has passed.
  virtual void postAfter(std::chrono::milliseconds delay, Job job) = 0;

  // Main thread only. Irreversible.
  void close();

  bool isMainThread() const noexcept { return std::this_thread::get_id() == mainId_; }

 protected:
  // The thread that constructs the queue is its main thread.
  MainThread() = default;

  // Runs the jobs queued so far, in order; jobs they post wait for the next
  // drain. Main thread only.
  void drain();

  // Asks the platform to call drain() on the main thread soon. Called from
  // any thread, with no lock held; one wake may serve several posts.
  virtual void wake() = 0;

  bool closed() const;

 private:
  struct Entry {
    Job job;
    uint64_t ticket;  // entries are numbered in posting order, from 1
  };

  // Queues job and wakes the main thread; returns its ticket, or 0 when the
  // queue is closed (job dropped).
  uint64_t push(Job job);

  const std::thread::id mainId_ = std::this_thread::get_id();
  mutable std::mutex lock_;
  std::condition_variable ran_;  // a job finished, or close()
  std::deque<Entry> queue_;
  uint64_t lastTicket_ = 0;
  uint64_t doneUpTo_ = 0;  // jobs run in ticket order: every ticket <= this has run
  bool closed_ = false;
};

}  // namespace orbelin

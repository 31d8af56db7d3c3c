/*
 * Runs queued jobs on one thread in order. lock_ guards jobs_, stopping_ and finished_, and one
 * condition variable signals changes to all three. The destructor lets queued jobs finish before
 * joining. stop drops them and waits only a bounded time for the running job.
 */
#include "SerialQueue.h"

#include <pthread.h>

#include <utility>

namespace orbelin {

SerialQueue::SerialQueue(std::string name) {
  thread_ = std::thread([this, name = std::move(name)] {
    // The kernel keeps 15 bytes of a thread name.
    pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
    run();
  });
}

SerialQueue::~SerialQueue() {
  {
    std::lock_guard guard(lock_);
    stopping_ = true;
  }
  changed_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void SerialQueue::async(Job job) {
  {
    std::lock_guard guard(lock_);
    if (stopping_) return;
    jobs_.push_back(std::move(job));
  }
  changed_.notify_all();
}

bool SerialQueue::stop(std::chrono::milliseconds limit) {
  std::deque<Job> dropped;
  bool ended;
  {
    std::unique_lock guard(lock_);
    stopping_ = true;
    dropped.swap(jobs_);
    changed_.notify_all();
    // finished_ is set only when run() leaves its loop, which it does once the running job returns
    // and the queue is empty.
    ended = changed_.wait_for(guard, limit, [&] { return finished_; });
  }
  if (ended && thread_.joinable()) thread_.join();
  return ended;
}

void SerialQueue::run() {
  std::unique_lock guard(lock_);
  for (;;) {
    changed_.wait(guard, [&] { return stopping_ || !jobs_.empty(); });
    if (jobs_.empty()) break;  // stopping, and nothing left to run
    Job job = std::move(jobs_.front());
    jobs_.pop_front();
    guard.unlock();
    job();
    job = nullptr;  // what the job holds is released on this thread
    guard.lock();
  }
  finished_ = true;
  changed_.notify_all();
}

}  // namespace orbelin

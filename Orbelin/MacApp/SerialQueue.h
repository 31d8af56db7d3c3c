// One worker thread that runs jobs one after the other, in the order they
// were queued: the program's worker for everything that blocks (back-end
// requests, crypto-service sessions, file work).
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace orbelin {

class SerialQueue {
 public:
  using Job = std::function<void()>;

  // Starts the thread, named name (at most 15 bytes are kept).
  explicit SerialQueue(std::string name = "orbelin.worker");
  SerialQueue(const SerialQueue&) = delete;
  SerialQueue& operator=(const SerialQueue&) = delete;

  // Stops accepting jobs, lets the queued ones run and joins the thread.
  // Never called from one of its own jobs.
  ~SerialQueue();

  // Queues job; dropped once stop() has been called. Jobs do not throw.
  void async(Job job);

  // Stops accepting jobs, drops the queued ones and waits up to limit for the
  // running one to end. Returns true when the thread has ended and is joined;
  // false when a job is still running after limit (the thread is left as it
  // is: the caller ends the process).
  bool stop(std::chrono::milliseconds limit);

  bool onWorker() const noexcept { return std::this_thread::get_id() == thread_.get_id(); }

 private:
  void run();

  std::mutex lock_;
  std::condition_variable changed_;  // a job queued, stopping, or run() returned
  std::deque<Job> jobs_;
  bool stopping_ = false;
  bool finished_ = false;  // run() returned
  std::thread thread_;
};

}  // namespace orbelin

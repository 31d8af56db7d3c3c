/*
 * A ticketed job queue for the main thread: push numbers each job, drain runs them in order and
 * records the last ticket done, postAndWait blocks an off-main caller until its ticket runs or the
 * queue closes, and close drops queued jobs and wakes waiters.
 */
#include "MainThread.h"

#include <utility>

namespace orbelin {

uint64_t MainThread::push(Job job) {
  uint64_t ticket;
  {
    std::lock_guard guard(lock_);
    // Ticket 0 means refused, since real tickets start at 1.
    if (closed_) return 0;
    ticket = ++lastTicket_;
    queue_.push_back({std::move(job), ticket});
  }
  wake();
  return ticket;
}

void MainThread::post(Job job) { push(std::move(job)); }

bool MainThread::postAndWait(Job job) {
  if (isMainThread()) {
    if (closed()) return false;
    job();
    return true;
  }
  uint64_t ticket = push(std::move(job));
  if (ticket == 0) return false;
  std::unique_lock guard(lock_);
  ran_.wait(guard, [&] { return doneUpTo_ >= ticket || closed_; });
  // False when close came first and the job never ran.
  return doneUpTo_ >= ticket;
}

void MainThread::drain() {
  uint64_t limit;
  {
    std::lock_guard guard(lock_);
    // Jobs that running jobs post get later tickets and wait for the next drain.
    limit = lastTicket_;
  }
  for (;;) {
    Entry entry;
    {
      std::lock_guard guard(lock_);
      if (closed_ || queue_.empty() || queue_.front().ticket > limit) return;
      entry = std::move(queue_.front());
      queue_.pop_front();
    }
    entry.job();
    {
      std::lock_guard guard(lock_);
      // Jobs run in ticket order, so this covers every earlier ticket too.
      doneUpTo_ = entry.ticket;
    }
    ran_.notify_all();
  }
}

void MainThread::close() {
  std::deque<Entry> dropped;
  {
    std::lock_guard guard(lock_);
    closed_ = true;
    dropped.swap(queue_);
  }
  ran_.notify_all();
  // The dropped jobs are destroyed here, outside the lock: what they capture
  // may post in its destructor.
}

bool MainThread::closed() const {
  std::lock_guard guard(lock_);
  return closed_;
}

}  // namespace orbelin

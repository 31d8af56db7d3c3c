/*
 * Feeds the shared job queue from GLib's default main context. wake adds at most one idle source,
 * which drains the queue. postAfter adds a timeout that later re-posts its job into that queue.
 * sourcesLock_ guards both source records, since wakes and delays can be added from any thread
 * while main-loop callbacks clear them.
 */
#include "GlibMainThread.h"

#include <memory>
#include <utility>

namespace orbelin {

GlibMainThread::~GlibMainThread() {
  close();
  std::lock_guard guard(sourcesLock_);
  // Removing each source also runs its destroy notify, which frees a pending Timer together with
  // its job.
  if (wakeSource_) g_source_remove(wakeSource_);
  for (guint source : delays_) g_source_remove(source);
}

void GlibMainThread::wake() {
  std::lock_guard guard(sourcesLock_);
  if (wakeSource_ == 0) wakeSource_ = g_idle_add_full(G_PRIORITY_DEFAULT, drainSource, this, nullptr);
}

gboolean GlibMainThread::drainSource(gpointer data) {
  auto* self = static_cast<GlibMainThread*>(data);
  {
    // Posts from here on need a new wake; the ones before are drained now.
    std::lock_guard guard(self->sourcesLock_);
    self->wakeSource_ = 0;
  }
  self->drain();
  return G_SOURCE_REMOVE;
}

void GlibMainThread::postAfter(std::chrono::milliseconds delay, Job job) {
  struct Timer {
    GlibMainThread* self;
    Job job;
    guint source = 0;
  };
  auto timer = std::make_unique<Timer>(Timer{this, std::move(job)});
  std::lock_guard guard(sourcesLock_);
  // From here GLib owns the Timer: the destroy notify below deletes it when the source goes,
  // whether it fired or was removed.
  Timer* pending = timer.release();
  pending->source = g_timeout_add_full(
      G_PRIORITY_DEFAULT, static_cast<guint>(delay.count()),
      [](gpointer data) -> gboolean {
        auto* t = static_cast<Timer*>(data);
        {
          std::lock_guard guard(t->self->sourcesLock_);
          t->self->delays_.erase(t->source);
        }
        // Through the queue, so that it keeps its place behind earlier posts.
        t->self->post(std::move(t->job));
        return G_SOURCE_REMOVE;
      },
      pending, [](gpointer data) { std::unique_ptr<Timer> owned(static_cast<Timer*>(data)); });
  // This is still under the lock, so a timer that fires at once on the main thread cannot erase
  // its id before the id is recorded.
  delays_.insert(pending->source);
}

}  // namespace orbelin
